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
exec "$@"
