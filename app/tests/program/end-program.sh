#!/usr/bin/env bash
# How the real quavix-studio ends, on the X display of scripts/start-services, in a home of its
# own: a termination signal during start-up ends it cleanly; Quit over the bus and Control+Q end
# it while an editor window is open; SIGTERM, and the desktop session manager's logout, during a
# recording end it with status 0 once the recording is filed: its AAC file and its lossless
# original complete (ffprobe reads both to the end), its meta list written, no scratch file left.
# Usage: end-program.sh APP-BINARY APP-ID
set -euo pipefail
APP=$1
ID=$2
OBJECT=/${ID//.//}
if [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "needs the display and bus of scripts/start-services"
  exit 77
fi

work=$(mktemp -d)
pid=
tone=
manager=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$tone" ]; then kill "$tone" 2>/dev/null || true; fi
  if [ -n "$manager" ]; then kill "$manager" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
export XDG_RUNTIME_DIR=$work/run QT_QPA_PLATFORM=xcb
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
# Not the first launch: no welcome screen in the way.
python3 - "$XDG_CONFIG_HOME/$ID.plist" <<'EOF'
import plistlib, sys
with open(sys.argv[1], 'wb') as f:
    plistlib.dump({'showWelcomeSplash': False}, f)
EOF

fail() { echo "FAIL: $*"; [ -f "$work/app.log" ] && sed 's/^/  app: /' "$work/app.log" | grep -v QStandardPaths | tail -20; exit 1; }
# Waits up to 60 s for a command to succeed.
waitfor() {
  local i
  for i in $(seq 600); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
window() { xdotool search --onlyvisible --name "$1" | head -n1; }
has_window() { [ -n "$(window "$1")" ]; }
start() { "$APP" "$@" >"$work/app.log" 2>&1 & pid=$!; }
ended() { ! kill -0 "$pid" 2>/dev/null; }
# Sets status to what the application ended with; fails when it does not end within 60 s.
await_end() {
  waitfor ended || fail "$1: the application did not end"
  status=0
  wait "$pid" || status=$?
  pid=
}
bus() { dbus-send --session --print-reply --dest="$ID" "$@"; }
quit() { bus "$OBJECT" "$ID.Application.Quit" >/dev/null; }
on_bus() { bus "$OBJECT" org.freedesktop.DBus.Peer.Ping; }
recorder_state() {
  bus "$OBJECT/Recorders/0" org.freedesktop.DBus.Properties.Get \
    "string:$ID.Recorder" string:currentState | grep -q "\"$1\""
}
library="$HOME/Documents/Quavix Studio Library.qvpl"
scratch=$XDG_CACHE_HOME/$ID

echo "a termination signal during start-up"
start
sleep 0.2
kill -TERM "$pid"
await_end "SIGTERM at start-up"
# 143 when it came before the handler was installed: nothing had been made yet.
[ "$status" -eq 0 ] || [ "$status" -eq 143 ] || fail "SIGTERM at start-up ended with $status"

echo "Quit over the bus with an editor window open"
# A track of the library opens without the question about files from outside it.
mkdir -p "$library"
sox -n -r 48000 -c 2 "$library/edit me.original.wav" synth 3 sine 440 vol 0.3
start "$library/edit me.original.wav"
waitfor has_window "^edit me" || fail "no editor window"
quit
await_end "Quit with an editor open"
[ "$status" -eq 0 ] || fail "Quit with an editor open ended with $status"

echo "Control+Q with an editor window open"
start "$library/edit me.original.wav"
waitfor has_window "^edit me" || fail "no editor window"
editor=$(window "^edit me")
xdotool windowfocus --sync "$editor" 2>/dev/null || true
xdotool key --clearmodifiers ctrl+q
await_end "Control+Q with an editor open"
[ "$status" -eq 0 ] || fail "Control+Q with an editor open ended with $status"

# Starts a recording into AAC with its lossless original, from another application's sound, and
# waits until two seconds of audio are in the original.
start_recording() {
  start
  waitfor has_window "^Quavix Studio$" || fail "no recorder window"
  waitfor on_bus || fail "the application is not on the bus"
  # Another application's sound, which the recorder window records by default.
  [ -f "$work/tone.wav" ] || sox -n -r 48000 -c 2 "$work/tone.wav" synth 60 sine 1000 vol 0.3
  paplay --client-name=qv-end-tone "$work/tone.wav" & tone=$!
  local aac
  aac=$(gdbus call -e -d "$ID" -o "$OBJECT" \
    -m "$ID.Application.CreateFormatDescriptor" "{'fileType': <'m4af'>}" |
    sed -n "s/.*'\(\/[^']*\)'.*/\1/p")
  [ -n "$aac" ] && [ "$aac" != / ] || fail "no AAC format descriptor"
  gdbus call -e -d "$ID" -o "$OBJECT/Recorders/0" \
    -m org.freedesktop.DBus.Properties.Set "$ID.Recorder" formatDescription "<objectpath '$aac'>" >/dev/null
  bus "$OBJECT/Recorders/0" "$ID.Recorder.Start" >/dev/null
  waitfor recorder_state Krec || fail "the recording did not start"
  grown() { local f; for f in "$library"/*.original.*; do [ "$(stat -c %s "$f")" -gt 200000 ] && return 0; done; return 1; }
  waitfor grown || fail "the recording wrote nothing"
}

# The recording is filed whole: both files read to the end, its meta list written, no scratch
# file left. The library is emptied for the next case.
expect_filed() {
  kill "$tone" 2>/dev/null || true; tone=
  local originals base f seconds leftovers
  originals=("$library"/*.original.*)
  [ -f "${originals[0]}" ] || fail "$1: no original in the library: $(ls "$library")"
  base=${originals[0]%.original.*}
  [ -f "$base.meta.plist" ] || fail "$1: no meta list beside $(basename "${originals[0]}")"
  for f in "$library"/*; do
    case $f in *.meta.plist | */PkgInfo | */version.plist) continue ;; esac
    # Read to the end: a file without its index fails here.
    ffmpeg -v error -xerror -i "$f" -f null - 2>"$work/ffmpeg.log" || fail "$1: $(basename "$f") is damaged: $(head -3 "$work/ffmpeg.log")"
    seconds=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$f")
    awk -v s="$seconds" 'BEGIN { exit !(s > 1.5) }' || fail "$1: $(basename "$f") holds $seconds s"
  done
  compgen -G "$library/*.original.mov" >/dev/null || fail "$1: no lossless movie original: $(ls "$library")"
  compgen -G "$library/*.m4a" >/dev/null || fail "$1: no AAC file: $(ls "$library")"
  leftovers=$( (find "$scratch" -type f 2>/dev/null || true) | head -5)
  [ -z "$leftovers" ] || fail "$1: scratch files left: $leftovers"
  # The package stays: a start without it would ask where the library went.
  find "$library" -mindepth 1 -maxdepth 1 ! -name PkgInfo ! -name version.plist -exec rm -rf {} +
}

echo "SIGTERM while recording: the recording is filed, then the application ends"
# Only the recording in the library.
rm -f "$library"/edit\ me.*
start_recording
kill -TERM "$pid"
await_end "SIGTERM while recording"
[ "$status" -eq 0 ] || fail "SIGTERM while recording ended with $status"
expect_filed "SIGTERM"

echo "the session manager's logout while recording: the recording is filed, then the application ends"
# A session manager of the X session management protocol, which the toolkit's X platform speaks
# when SESSION_MANAGER names one: it asks for a save before a shutdown, then says die.
manager_dir=$work/manager
mkdir "$manager_dir"
python3 "$(dirname "$0")/logout-manager.py" "$manager_dir" >"$work/manager.log" 2>&1 &
manager=$!
waitfor test -s "$manager_dir/address" || fail "the session manager did not start: $(cat "$work/manager.log")"
SESSION_MANAGER=$(cat "$manager_dir/address") start_recording
waitfor test -f "$manager_dir/registered" || fail "the application did not register with the session manager"
touch "$manager_dir/logout"
await_end "the logout while recording"
[ "$status" -eq 0 ] || fail "the logout while recording ended with $status"
grep -q "save-yourself-done 1" "$work/manager.log" || fail "the application did not answer the logout: $(cat "$work/manager.log")"
wait "$manager" 2>/dev/null || true
expect_filed "logout"
echo "all passed"
