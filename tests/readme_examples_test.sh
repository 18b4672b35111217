#!/usr/bin/env bash
# README.md's shell examples, run as a reader runs them, so that README cannot drift from what the
# programs do. Every ```sh block of README.md is taken in order, as the line right before it says:
#
#   (nothing)                          run: each command runs, and a comment line right after a
#                                      command is what that command must print;
#   <!-- readme check: server -->      the block starts a server in the foreground: it runs in
#                                      the background until the end, and every port it names
#                                      must come to listen;
#   <!-- readme check: usage -->       each command that is a program of the tree answers --help
#                                      with its usage and status 0 (the benchmarks, say);
#   <!-- readme check: skip, why -->   not run (as root, say); the reason is printed.
#
# The blocks run in a copy of the tree made of links, whose build/ is the build folder checked,
# with HOME a folder of the check's own, against a server of the check's own for the README's
# port 8080; each other port the README names (localhost:N, Port=N) becomes a free port of its
# own, /tmp/ a folder of the check's own and /home/you the check's HOME. Servers run headless.
#
# Usage: tests/readme_examples_test.sh <build folder> [README file, default README.md]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: tests/readme_examples_test.sh <build folder> [README file, default README.md]"
. "$top/scripts/arguments.sh"
take_arguments 2 "$@"
[ $# -ge 1 ] || usage_error "no build folder given (the folder the tree was built in, build)"
build=$(usage_folder "$1" "build folder")
readme=${2:-$top/README.md}
[ -f "$readme" ] || usage_error "no README file $readme"
. "$top/scripts/server_process.sh"

work=$(mktemp -d /tmp/quellorn-readme-XXXXXX)
pids=()
groups=()
# The servers the blocks started, each by its process group, then the check's own server.
cleanup() {
  local group
  for group in "${groups[@]}"; do kill -- "-$group" 2>/dev/null || true; done
  end_named_servers
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A reader's clone: every entry of the tree, with build/ the build folder under test.
mkdir -p "$work/top" "$work/home" "$work/tmp" "$work/blocks"
for entry in "$top"/*; do
  [ "${entry##*/}" = build ] || ln -s "$entry" "$work/top/${entry##*/}"
done
ln -s "$build" "$work/top/build"

# The blocks: blocks/NN (its text), NN.mode (the marker's words, empty for run), NN.line (the
# README line of its first command line).
awk -v out="$work/blocks" '
  /^```sh[ \t]*$/ { n++; file = sprintf("%s/%02d", out, n); printf "" > file
                    print mode > (file ".mode"); print NR + 1 > (file ".line"); inside = 1; next }
  inside && /^```[ \t]*$/ { inside = 0; close(file); mode = ""; next }
  inside { print > file; next }
  /^<!-- readme check: .* -->[ \t]*$/ { mode = $0; sub(/^<!-- readme check: /, "", mode)
                                       sub(/ -->[ \t]*$/, "", mode); next }
  NF { mode = "" }
' "$readme"
blocks=("$work"/blocks/??)
[ -e "${blocks[0]}" ] || { echo "FAIL: no sh block in $readme"; exit 1; }

# The README's ports: 8080 is the check's own server, every other one a free port of its own.
declare -A port_for=()
taken=" "
new_port() {
  local port
  while :; do port=$(free_port); [[ $taken == *" $port "* ]] || break; done
  taken+="$port "
  echo "$port"
}
start_named_server readme "$build/bin"
port_for[8080]=$port_readme
taken+="$port_readme "
for port in $(cat "${blocks[@]}" | grep -oE '(localhost:|Port=)[0-9]{2,5}' | grep -oE '[0-9]+$' |
              sort -u); do
  [ -n "${port_for[$port]:-}" ] || port_for[$port]=$(new_port)
done

# A block as the check runs it.
substitute() {
  local expressions=(-e "s#/tmp/#$work/tmp/#g" -e "s#/home/you/#$work/home/#g") port
  for port in "${!port_for[@]}"; do
    expressions+=(-e "s/localhost:$port\\b/localhost:${port_for[$port]}/g"
                  -e "s/Port=$port\\b/Port=${port_for[$port]}/g")
  done
  sed "${expressions[@]}" "$1"
}

# In the tree's copy, with the check's HOME and no display: servers run headless.
in_tree() {
  (cd "$work/top" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$work/home" \
     "$@")
}

# run_block <block>: each command in one shell, in order; a comment line right after a command
# is the output it must give.
run_block() {
  local block=$1 line first steps=$1.steps
  first=$(cat "$block.line")
  substitute "$block" > "$block.run"
  # The steps: one file per command, and beside it what it must print when README shows it.
  awk -v dir="$block" -v first="$first" '
    { text[NR] = $0 }
    END {
      for (i = 1; i <= NR; i++) {
        if (text[i] ~ /^[ \t]*(#.*)?$/) continue
        k++; start = i; command = text[i]
        while (command ~ /\\$/ && i < NR) command = command "\n" text[++i]
        printf "%s\n", command > (dir "." k ".command")
        answer = ""
        if (i < NR && text[i + 1] ~ /^# /) { answer = substr(text[i + 1], 3); i++
                                            printf "%s\n", answer > (dir "." k ".answer") }
        print k, first + start - 1
      }
    }' "$block.run" > "$steps"
  # What each command writes goes to a file, shown when the command fails.
  in_tree bash -c '
    set -uo pipefail
    status=0
    while read -r k line; do
      command=$1.$k.command
      said=$1.$k.said
      if [ -f "$1.$k.answer" ]; then
        shown=$(. "$command" 2> "$said") && result=0 || result=$?
        want=$(cat "$1.$k.answer")
        [ "$result" -eq 0 ] && [ "$shown" = "$want" ] && continue
        printf "FAIL: README line %s, status %s: %s\n  printed: %s\n  README:  %s\n" "$line" \
          "$result" "$(cat "$command")" "$shown" "$want"
      else
        . "$command" > "$said" 2>&1 && continue
        printf "FAIL: README line %s, status %s: %s\n" "$line" "$?" "$(cat "$command")"
      fi
      sed "s/^/  /" "$said"
      status=1
    done < "$2"
    exit "$status"' check "$block" "$steps"
}

# server_block <block>: started in a process group of its own, left running; every port it names
# must listen within 30 s.
server_block() {
  local block=$1 port group
  substitute "$block" > "$block.run"
  set -m
  in_tree bash -e "$block.run" > "$block.log" 2>&1 &
  group=$!
  set +m
  groups+=("$group")
  for port in $(grep -oE '(localhost:|Port=)[0-9]{2,5}' "$block.run" | grep -oE '[0-9]+$' | sort -u); do
    wait_port "$port" 300 || { fail "README line $(cat "$block.line"): nothing listens on $port:"
                              sed 's/^/  /' "$block.log"; return 0; }
  done
}

# usage_block <block>: each command whose program lies in the tree, with --help alone.
usage_block() {
  local block=$1 line=$(( $(cat "$1.line") - 1 )) text program out status
  while IFS= read -r text; do
    line=$((line + 1))
    program=${text%%[[:space:]]*}
    [[ $program == */* ]] || continue  # a tool's command (cmake), not the tree's program
    if [[ $program == build/bench/* ]] && [ ! -d "$build/bench" ]; then
      echo "  not built here, not checked: $program"
      continue
    fi
    out=$(in_tree "$program" --help 2>&1) && status=0 || status=$?
    if [ "$status" -ne 0 ] || ! grep -qi 'usage' <<< "$out"; then
      fail "README line $line: $program --help: status $status, no usage in: $out"
    fi
  done < "$block"
}

for block in "${blocks[@]}"; do
  mode=$(cat "$block.mode")
  line=$(cat "$block.line")
  case $mode in
    "") echo "README line $line: run"; run_block "$block" || failures=$((failures + 1)) ;;
    server) echo "README line $line: server"; server_block "$block" ;;
    usage) echo "README line $line: usage"; usage_block "$block" ;;
    skip*) echo "README line $line: not run (${mode#skip, })" ;;
    *) fail "README line $((line - 2)): no such readme check: $mode" ;;
  esac
done

[ "$failures" -eq 0 ] || { echo "$failures of README's blocks failed"; exit 1; }
echo "every example of README that needs no root runs as written"
