#!/usr/bin/env bash
# The real quavix-studio on the X display of scripts/start-services, in a home of its own: what a
# killed run left is gone after the next start, the first launch shows the welcome screen and the
# second does not, later starts hand their files over and end with status 0, the recorder window
# is found and a quit asked for over the bus ends the application with status 0. Also: scripts/run without a display says so and
# fails. Usage: run-program.sh SOURCE-DIR APP-BINARY
set -euo pipefail
SRC=$1
APP=$2
if [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "needs the display and bus of scripts/start-services"
  exit 77
fi

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
export XDG_RUNTIME_DIR=$work/run QT_QPA_PLATFORM=xcb
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

fail() { echo "FAIL: $*"; [ -f "$work/app.log" ] && sed 's/^/  app: /' "$work/app.log" | grep -v QStandardPaths | tail -20; exit 1; }
# Waits up to 60 s for a command to succeed.
waitfor() {
  local i
  for i in $(seq 600); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
window() { xdotool search --onlyvisible --name "$1" | head -n1; }
has_window() { [ -n "$(window "$1")" ]; }
press() { local w; w=$(window "$1"); xdotool windowfocus --sync "$w"; xdotool key --clearmodifiers "$2"; }
start() { "$APP" "$@" >"$work/app.log" 2>&1 & pid=$!; }
ended() { ! kill -0 "$pid" 2>/dev/null; }
quit() {
  dbus-send --session --type=method_call --dest=com.vevozeder.quavix_studio /com/vevozeder/quavix_studio \
    com.vevozeder.quavix_studio.Application.Quit
}

echo "scripts/run without a display"
if out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$SRC/scripts/run" 2>&1); then fail "scripts/run succeeded without a display"; fi
echo "$out" | grep -q "no display" || fail "scripts/run did not say why: $out"

echo "leftovers of a killed run"
scratch=$XDG_CACHE_HOME/com.vevozeder.quavix_studio
cleanup_folder="$XDG_CACHE_HOME/Cleanup At Startup/com.vevozeder.quavix_studio"
mkdir -p "$scratch" "$cleanup_folder"
echo x > "$scratch/ring-left-behind"
echo x > "$cleanup_folder/export-left-behind"

echo "first launch: the welcome screen"
start
waitfor has_window "^Welcome to Quavix Studio$" || fail "no welcome screen"
[ ! -e "$scratch/ring-left-behind" ] || fail "the scratch folder kept a killed run's file"
[ ! -e "$cleanup_folder/export-left-behind" ] || fail "the cleanup folder kept a killed run's file"
press "^Welcome to Quavix Studio$" Return
waitfor has_window "^Quavix Studio$" || fail "no recorder window after the welcome screen"

echo "later starts hand over and end with status 0"
"$APP" "$work/missing.qvxs" >"$work/second.log" 2>&1 || fail "a second start ended with $?"
waitfor grep -q "missing.qvxs" "$work/app.log" || fail "the first instance was not told of the file"
"$APP" >"$work/third.log" 2>&1 || fail "a third start ended with $?"
ended && fail "the first instance ended"

echo "quit"
quit
waitfor ended || fail "the application did not quit"
status=0; wait "$pid" || status=$?; pid=
[ "$status" -eq 0 ] || fail "quit with status $status"

echo "second launch: no welcome screen"
start
waitfor has_window "^Quavix Studio$" || fail "no recorder window at the second launch"
has_window "^Welcome to Quavix Studio$" && fail "the welcome screen came again"
quit
waitfor ended || fail "the second launch did not quit"
pid=
echo "all passed"
