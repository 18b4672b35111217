#!/usr/bin/env bash
# The built manual pages as groff and man-db read them: groff with every warning on reports
# nothing, and lexgrog finds the NAME line that whatis and apropos index.
# Usage: tests/packaging/manual_pages_test.sh <folder of the built .8 pages>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
usage="usage: tests/packaging/manual_pages_test.sh <folder of the built .8 pages, build/man>"
. "$top/scripts/arguments.sh"
take_arguments 1 "$@"
[ $# -eq 1 ] || usage_error "no folder of manual pages given (the build makes them in build/man)"
folder=$(usage_folder "$1" "folder")
pages=("$folder"/*.8)
[ -e "${pages[0]}" ] || { echo "manual_pages_test: no pages in $folder" >&2; exit 1; }

failed=0
for page in "${pages[@]}"; do
  warnings=$(groff -ww -z -man "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "manual_pages_test: FAIL: groff warns on $(basename "$page"):" >&2
    echo "$warnings" >&2
    failed=1
  fi
  if ! lexgrog "$page" > /dev/null; then
    echo "manual_pages_test: FAIL: no whatis line in $(basename "$page"): $(lexgrog "$page")" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "manual_pages_test: ${#pages[@]} pages without warnings"
