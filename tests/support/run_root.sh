#!/bin/bash
# The per-run root folder of a ctest run's temporary files, and the check that nothing the run started
# outlives it.
#   run_root.sh name    prints the root of the ctest run that is this script's caller's parent
#   run_root.sh check   (run by ctest as the run's last test) lists the processes still running whose
#                       command line, working folder or environment is under the root, ends them and fails;
#                       removes the root when nothing is left in it.
set -u

# A process's start time in clock ticks since boot (field 22 of its stat, after the parenthesised name).
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo "${20}"
}

# The root for the ctest process `$1`: its id and start time, folded into a short name (socket paths
# under it must stay within the 107 bytes a Unix socket address holds).
root_of() {
  local start
  start=$(start_time "$1") || return 1
  echo "${TMPDIR:-/tmp}/kestrovia-run-$(printf '%s-%s' "$1" "$start" | cksum | cut -d' ' -f1)"
}

case "${1:-}" in
name)
  # Called by the launcher, whose parent is ctest.
  root_of "$(awk '{print $4}' "/proc/$PPID/stat")"
  ;;
check)
  # What this check starts must not look like a leftover, so it runs again in an environment without the
  # root's variable (a forked shell keeps the environment it started with), and the root never appears in
  # a child's command line (the matching is the shell's own).
  if [ -n "${KESTROVIA_TEST_ROOT:-}" ]; then
    exec env -u KESTROVIA_TEST_ROOT -u TMPDIR KESTROVIA_CHECKED_ROOT="$KESTROVIA_TEST_ROOT" "$0" check
  fi
  root=${KESTROVIA_CHECKED_ROOT:-}
  if [ -z "$root" ]; then
    echo "no run root: this check runs under ctest only"
    exit 0
  fi
  # One look over /proc with the shell's own builtins: no process is started for each one looked at.
  leftovers() {
    local dir pid stat cwd item
    local -a items
    for dir in /proc/[0-9]*; do
      pid=${dir#/proc/}
      [ "$pid" = "$$" ] && continue
      { read -r stat <"$dir/stat"; } 2>/dev/null || continue
      stat=${stat##*) }
      [ "${stat%% *}" = Z ] && continue
      cwd=
      if cd -P "$dir/cwd" 2>/dev/null; then
        cwd=$PWD
        cd /
      fi
      if [[ "$cwd" == "$root" || "$cwd" == "$root"/* ]]; then
        echo "$pid"
        continue
      fi
      items=()
      { mapfile -d '' items <"$dir/cmdline"; } 2>/dev/null
      for item in "${items[@]}"; do
        if [[ "$item" == *"$root"* ]]; then
          echo "$pid"
          continue 2
        fi
      done
      items=()
      { mapfile -d '' items <"$dir/environ"; } 2>/dev/null
      for item in "${items[@]}"; do
        if [[ "$item" == "KESTROVIA_TEST_ROOT=$root" ]]; then
          echo "$pid"
          continue 2
        fi
      done
    done
  }
  # A process ended by the last test may still be on its way out: a generous moment for it to go.
  found=()
  SECONDS=0
  while :; do
    mapfile -t found < <(leftovers)
    [ ${#found[@]} -eq 0 ] || [ "$SECONDS" -ge 20 ] && break
    sleep 0.2
  done
  # What was found is kept in the root, so that a repeat of this check (ctest --repeat) fails as well.
  report="$root/leftover-processes.txt"
  if [ ${#found[@]} -ne 0 ]; then
    {
      echo "processes started by the tests are still running:"
      for pid in "${found[@]}"; do
        printf '  %s (parent %s, in %s): %s\n' "$pid" "$(awk '{print $4}' "/proc/$pid/stat" 2>/dev/null)" \
          "$(readlink "/proc/$pid/cwd" 2>/dev/null)" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
      done
    } >>"$report"
    # They are this run's own; left alone they would pile up run after run.
    for pid in "${found[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  fi
  # Sanitizer builds: a report of any case (kept by its launcher) or of a process that reported into the
  # build's own folder since the run began (one whose environment lost the case's settings) fails the run.
  if [ -n "${KESTROVIA_SANITIZER_LOGS:-}" ]; then
    mapfile -t reports < <(
      find "$root/sanitizer" -type f 2>/dev/null
      find "$KESTROVIA_SANITIZER_LOGS" -type f -newer "$root/started" 2>/dev/null
    )
    if [ ${#reports[@]} -ne 0 ]; then
      {
        echo "sanitizer reports were written during the run:"
        printf '  %s\n' "${reports[@]}"
      } >>"$report"
      # The build's folder is checked only for reports newer than the run: keep a copy in the run's root.
      mkdir -p "$root/sanitizer/outside-cases"
      find "$KESTROVIA_SANITIZER_LOGS" -type f -newer "$root/started" -exec cp -t "$root/sanitizer/outside-cases" {} + 2>/dev/null
    fi
  fi
  if [ -e "$report" ]; then
    cat "$report"
    exit 1
  fi
  rm -rf -- "$root"
  ;;
*)
  echo "usage: $0 name|check" >&2
  exit 2
  ;;
esac
