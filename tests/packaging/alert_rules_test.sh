#!/usr/bin/env bash
# The alert rules the package ships (packaging/prometheus/quellorn-rules.yml): promtool finds
# them sound, its unit tests (alert_rules_test.yml) get the summaries a person reads, and
# README.md shows the same file.
# Usage: tests/packaging/alert_rules_test.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
rules=$top/packaging/prometheus/quellorn-rules.yml
command -v promtool > /dev/null || { echo "FAIL: no promtool (scripts/setup.sh installs it)"; exit 1; }
work=$(mktemp -d /tmp/quellorn-rules-XXXXXX)
trap 'rm -rf "$work"' EXIT

promtool check rules "$rules"
# The unit tests name the rules' file beside themselves.
cp "$rules" "$top/tests/packaging/alert_rules_test.yml" "$work/"
promtool test rules "$work/alert_rules_test.yml"

# README's block is the one whose first line names the file.
awk '/^```yaml$/ { block = 1; text = ""; next }
     block && /^```$/ { block = 0; if (text ~ /^# quellorn-rules.yml\n/) printf "%s", text; next }
     block { text = text $0 "\n" }' "$top/README.md" > "$work/readme.yml"
diff -u "$rules" "$work/readme.yml" || { echo "FAIL: README.md shows other rules than $rules"; exit 1; }
echo "the shipped alert rules pass promtool and README shows them"
