# Sourced by the scripts a user runs, for their command lines. A script sets `usage` to its own
# text ("usage: scripts/lint.sh [build folder, default build]"), sources this file and calls
# take_arguments before it makes or starts anything, so that --help and a wrong command line cost
# nothing; it then says in its own words, with usage_error, what a missing argument is.

# usage_error <message>: the script's name and the message, then its usage, on standard error;
# status 2, as for any command line the script cannot take.
usage_error() {
  { echo "${0##*/}: $1"; echo "$usage"; } >&2
  exit 2
}

# take_arguments <most> <arguments...>: -h or --help prints the usage on standard output and ends
# the script with status 0; any other option, or more arguments than it takes, is a usage error.
take_arguments() {
  local most=$1 argument
  shift
  for argument in "$@"; do
    case $argument in
      -h|--help) echo "$usage"; exit 0 ;;
    esac
  done
  for argument in "$@"; do
    case $argument in
      -*) usage_error "unknown option $argument" ;;
    esac
  done
  [ $# -le "$most" ] || usage_error "too many arguments: $*"
}

# usage_folder <folder> <what it is>: the folder as an absolute path, or a usage error that names
# it when there is no such folder. Call it as folder=$(usage_folder ...): the error's status then
# ends the script under set -e.
usage_folder() {
  [ -d "$1" ] || usage_error "no $2 $1"
  (cd "$1" && pwd)
}
