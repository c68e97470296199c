# shellcheck shell=bash
# Helpers shared by the packaging tests; sourced, not run.
#
# Every check that fails is reported and counted; `finish` ends the test
# with status 1 if any did. `skip` ends it with 77, which CTest shows as
# skipped (SKIP_RETURN_CODE).

failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

skip() {
  echo "SKIP: $*" >&2
  exit 77
}

# check DESCRIPTION COMMAND...: runs the command, a failure is reported.
check() {
  local what=$1
  shift
  "$@" || fail "$what"
}

finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

# The regular files and symbolic links under a directory, one relative path
# a line, sorted.
files_under() {
  (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
}
