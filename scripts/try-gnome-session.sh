#!/bin/bash
# Tries Kestrovia in a real GNOME session, headless: gnome-shell on a virtual monitor, PipeWire and
# WirePlumber, xdg-desktop-portal with xdg-desktop-portal-gnome, all on a session bus and runtime folder of
# this script's own (nothing of the caller's desktop is touched). scripts/try_gnome_session.py then takes a
# screenshot (approving the sharing dialog with synthesised keys), records 5 s, restarts the application
# for a screenshot that the restore token spares the dialog, and looks at shortcuts and remote control.
#
#   scripts/try-gnome-session.sh [path/to/kestrovia]     (default: build/kestrovia)
#
# Needs: apt-get install gnome-shell xdg-desktop-portal xdg-desktop-portal-gnome python3-dbus ffmpeg
# Environment: TRY_KEYS the keys that approve a dialog (default "Return"); TRY_OUT where pictures and logs
# go (default: a new folder under /tmp, kept); TRY_SIZE the virtual monitor (default 1280x800); TRY_DRIVER
# another driver to run in the session (scripts/try_gnome_scroll.py tries the scrolling capture).
set -u
here=$(cd "$(dirname "$0")" && pwd)
app=$(realpath "${1:-$here/../build/kestrovia}")
[ -x "$app" ] || { echo "no application at $app (build the kestrovia target)"; exit 2; }
for tool in gnome-shell dbus-daemon dbus-monitor pipewire wireplumber ffprobe /usr/libexec/xdg-desktop-portal \
  /usr/libexec/xdg-desktop-portal-gnome; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 2; }
done

out=${TRY_OUT:-$(mktemp -d /tmp/kestrovia-gnome-XXXXXX)}
mkdir -p "$out"
run=$(mktemp -d /tmp/kestrovia-gnome-run-XXXXXX)
chmod 700 "$run"
export XDG_RUNTIME_DIR=$run
export HOME=$out/session-home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export DBUS_SESSION_BUS_ADDRESS=unix:path=$run/bus
# The shell asks logind for the session as soon as /run/systemd/seats exists: a second private bus
# stands in for the system bus, where nothing answers, as the shell tolerates.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$run/system_bus
export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome XDG_SESSION_TYPE=wayland
export NO_AT_BRIDGE=1
unset DISPLAY WAYLAND_DISPLAY PIPEWIRE_REMOTE
mkdir -p "$HOME"

pids=()
start() {
  local name=$1
  shift
  "$@" >"$out/$name.log" 2>&1 &
  pids+=($!)
}
# Waits (at most 60 s) for a condition; the bound is only reached when something is broken.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 600); do
    "$@" && return 0
    sleep 0.1
  done
  echo "gave up waiting for $what"
  exit 1
}
owned() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
cleanup() {
  # Whatever the bus started for us (the portals, the permission store, dconf) goes with its pid, then
  # what this script started, then the document portal's mount.
  if [ -S "$run/bus" ]; then
    for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.ListNames 2>/dev/null | grep -o "':1\.[0-9]*'" | tr -d "'"); do
      pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null | grep -o 'uint32 [0-9]*' | cut -d' ' -f2)
      [ -n "$pid" ] && [ "$pid" != $$ ] && kill "$pid" 2>/dev/null
    done
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  wait 2>/dev/null
  fusermount3 -u "$run/doc" 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

t0=$(date +%s.%N)
start system-bus dbus-daemon --config-file=/usr/share/dbus-1/session.conf --nofork --address="$DBUS_SYSTEM_BUS_ADDRESS"
start session-bus dbus-daemon --config-file=/usr/share/dbus-1/session.conf --nofork --address="$DBUS_SESSION_BUS_ADDRESS"
wait_for "the session bus" test -S "$run/bus"
start pipewire pipewire
wait_for "PipeWire" test -S "$run/pipewire-0"
start wireplumber wireplumber
start gnome-shell gnome-shell --headless --wayland --virtual-monitor "${TRY_SIZE:-1280x800}"
wait_for "gnome-shell" grep -q "GNOME Shell started" "$out/gnome-shell.log"
wait_for "the shell's screenshots" owned org.gnome.Shell.Screenshot
wait_for "mutter's screencast" owned org.gnome.Mutter.ScreenCast
export WAYLAND_DISPLAY=wayland-0
# XWayland, as in a person's session: the X display the shell announces (it starts the server on first use).
wait_for "XWayland's display" grep -qE "Using public X11 display :[0-9]+" "$out/gnome-shell.log"
export DISPLAY=$(grep -oE "Using public X11 display :[0-9]+" "$out/gnome-shell.log" | head -1 | grep -oE ":[0-9]+")
xauth_file() { ls "$run"/.mutter-Xwaylandauth.* 2>/dev/null | head -1; }
wait_for "XWayland's authority file" test -n "$(xauth_file)"
export XAUTHORITY=$(xauth_file)
# What the bus starts (the portal's dialogs) shows on this session, as a person's session sets it up.
dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY XAUTHORITY
echo "session up in $(echo "$(date +%s.%N) - $t0" | bc) s; logs and pictures in $out"

KESTROVIA_BIN=$app TRY_OUT=$out /usr/bin/python3 "${TRY_DRIVER:-$here/try_gnome_session.py}"
status=$?
echo "whole run: $(echo "$(date +%s.%N) - $t0" | bc) s"
exit $status
