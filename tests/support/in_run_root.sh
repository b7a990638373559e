#!/bin/sh
# Runs one test program of a ctest run marked with the run's own root folder: KESTROVIA_TEST_ROOT points
# there, so every process the tests start (which inherits the variable) can be told apart from those of
# another run on the same machine. TMPDIR stays each test's own: the assistant socket falls back to a path
# under it when the data folder's is too long, and tests running side by side must not share that.
#
# The run is ctest itself, this script's parent: its process id and start time name the root, so
# concurrent runs (other clones, other build folders) never share one.
# Listing the tests at build time needs no root.
case " $* " in
*" --gtest_list_tests "*) exec "$@" ;;
esac
root=$("$(dirname "$0")/run_root.sh" name) || exec "$@"
# The name is foreseeable and the folder shared by the run's tests: it must be ours, not a link someone left.
mkdir -m 700 "$root" 2>/dev/null
if [ -L "$root" ] || [ ! -d "$root" ] || [ ! -O "$root" ]; then
  echo "the run's temporary folder $root is not a folder of this user's own" >&2
  exit 1
fi
export KESTROVIA_TEST_ROOT="$root"
# The moment the run began, for the run's last check: reports older than that are another run's.
[ -e "$root/started" ] || : >>"$root/started"
# Sanitizer builds: the case's processes (its children inherit the settings) report into a folder of the
# case's own, and a report there fails the case, whatever the case itself answered.
[ -n "${KESTROVIA_SANITIZER_LOGS:-}" ] || exec "$@"
case_name=
for arg in "$@"; do
  case "$arg" in --gtest_filter=*) case_name=${arg#--gtest_filter=} ;; esac
done
mkdir -p "$root/sanitizer"
logs=$(mktemp -d "$root/sanitizer/$(printf '%s' "${case_name:-case}" | tr -c 'A-Za-z0-9._-' '_').XXXXXX") || exit 1
for tool in ASAN UBSAN TSAN; do
  eval "options=\${${tool}_OPTIONS:-}"
  export "${tool}_OPTIONS=${options:+$options:}log_path=$logs/$(echo "$tool" | tr 'A-Z' 'a-z')"
done
"$@"
status=$?
# (The run's last check removes the root, this folder with it, when it finds nothing.)
if [ -d "$logs" ] && [ -n "$(ls -A "$logs")" ]; then
  for report in "$logs"/*; do
    echo "== sanitizer report $report" >&2
    cat "$report" >&2
  done
  [ "$status" -ne 0 ] || status=1
else
  rmdir "$logs" 2>/dev/null
fi
exit "$status"
