# Named checks for the test scripts that run many of them (sourced, not run): each prints "ok"
# or "FAIL" with its description and counts the failures in $failures, which the script reports
# at its end.
failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, counts a failure when it fails
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}
contains() { [[ $1 == *"$2"* ]] || { echo "     expected \"$2\" in: $1"; return 1; }; }
lacks() { [[ $1 != *"$2"* ]] || { echo "     did not expect \"$2\" in: $1"; return 1; }; }
equals() { [[ $1 == "$2" ]] || { echo "     expected $2, got $1"; return 1; }; }
fails() { ! "$@" >/dev/null 2>&1; }
