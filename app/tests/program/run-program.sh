#!/usr/bin/env bash
# The real quavix-studio on the X display of scripts/start-services, in a home of its own: what a
# killed run left is gone after the next start, the first launch shows the welcome screen and the
# second does not, later starts hand their files over and end with status 0, the recorder window
# is found and a quit asked for over the bus ends the application with status 0. At the second
# launch a later start hands over a session file that the running copy records, the hot key
# starts the recorder window's recording, a quit then shows the alert, "Cancel" goes on and
# "Stop and Quit" ends the application once both recordings are filed (ffprobe reads them).
# Also: scripts/run without a display says so and fails.
# Usage: run-program.sh SOURCE-DIR APP-BINARY WRITE-SESSION-BINARY APP-ID
set -euo pipefail
SRC=$1
APP=$2
WRITE_SESSION=$3
ID=$4
. "$(dirname "$0")/program-session.sh"

window() { xdotool search --onlyvisible --name "$1" | head -n1; }
has_window() { [ -n "$(window "$1")" ]; }
press() { local w; w=$(window "$1"); xdotool windowfocus --sync "$w"; xdotool key --clearmodifiers "$2"; }
# The quit alert: a shown window of the application's name other than the recorder window and
# its glare strip
# (xdotool does not list a dialog that has a transient parent; xwininfo lists every top level).
alert_window() {
  local id
  for id in $(xwininfo -root -tree | awk '/"Quavix Studio": \("quavix-studio"/ { print $1 }'); do
    [ "$((id))" = "$recorder" ] && continue
    xwininfo -id "$id" 2>/dev/null | grep -q IsViewable || continue
    # Not the recorder window's glare strip.
    [ "$(xwininfo -id "$id" | sed -n 's/^ *Height: //p')" -gt 60 ] || continue
    echo "$((id))"
    return 0
  done
  return 1
}
no_alert() { ! alert_window >/dev/null; }
answer_alert() {
  local a
  a=$(alert_window)
  xdotool windowfocus --sync "$a"
  xdotool key --clearmodifiers "$@"
}
library="$work/home/Documents/Quavix Studio Library.qvpl"
has_file() { compgen -G "$library/$1" >/dev/null; }
# Both recordings have written audio.
two_growing() {
  local f n=0
  for f in "$library"/*.original.*; do [ -s "$f" ] && n=$((n + 1)); done
  [ "$n" -eq 2 ]
}

echo "scripts/run without a display"
if out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$SRC/scripts/run" 2>&1); then fail "scripts/run succeeded without a display"; fi
echo "$out" | grep -q "no display" || fail "scripts/run did not say why: $out"

echo "leftovers of a killed run"
scratch=$XDG_CACHE_HOME/$ID
cleanup_folder="$XDG_CACHE_HOME/Cleanup At Startup/$ID"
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
# The start/stop hot key, stored as the preferences store it; a session file as the sessions
# window writes it.
python3 - "$XDG_CONFIG_HOME/$ID.plist" <<'EOF2'
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    d = plistlib.load(f)
d['StartStopHotKey'] = 'Ctrl+Shift+R'
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(d, f)
EOF2
session=$("$WRITE_SESSION" "Handed Over") || fail "no session file"
start
waitfor has_window "^Quavix Studio$" || fail "no recorder window at the second launch"
has_window "^Welcome to Quavix Studio$" && fail "the welcome screen came again"
recorder=$(window "^Quavix Studio$")

echo "a later start hands over a session file and the running copy records it"
"$APP" "$session" >"$work/second.log" 2>&1 || fail "the start with a session file ended with $?"
waitfor has_file "*Handed Over*.original.*" || fail "the session was not recorded"

echo "the hot key starts the recorder window's recording"
# Another application's sound, which the recorder window records by default.
sox -n -r 48000 -c 2 "$work/tone.wav" synth 60 sine 1000 vol 0.3
paplay --client-name=qv-program-tone "$work/tone.wav" & tone=$!
xdotool key --clearmodifiers ctrl+shift+r
waitfor recorder_state Krec || fail "the hot key started no recording"
waitfor two_growing || fail "the recorder window's recording wrote nothing"

echo "quit while recording: the alert, and Cancel goes on"
quit
waitfor alert_window || fail "no alert when quitting while recording"
# "Cancel" is the default button.
answer_alert Return
waitfor no_alert || fail "the alert stayed"
ended && fail "Cancel quit the application"
recorder_state Krec || fail "Cancel stopped the recording"
has_file "*Handed Over*.meta.plist" && fail "Cancel stopped the session"

echo "Stop and Quit ends the application once the recordings are filed"
quit
waitfor alert_window || fail "no alert at the second quit"
answer_alert Tab space
waitfor ended || fail "Stop and Quit did not end the application"
status=0; wait "$pid" || status=$?; pid=
[ "$status" -eq 0 ] || fail "Stop and Quit ended with status $status"
kill "$tone" 2>/dev/null || true; tone=
# Each recording is filed: its audio with its meta list beside it, readable to ffprobe.
originals=("$library"/*.original.*)
[ "${#originals[@]}" -eq 2 ] || fail "expected the session's and the window's recordings: ${originals[*]}"
for f in "${originals[@]}"; do
  base=${f%.original.*}
  [ -f "$base.meta.plist" ] || fail "$(basename "$f") was not filed"
  codec=$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of default=nw=1:nk=1 "$f")
  seconds=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$f")
  [ -n "$codec" ] || fail "$(basename "$f") holds no audio"
  awk -v s="$seconds" 'BEGIN { exit !(s > 0.1) }' || fail "$(basename "$f") holds $seconds s"
done
echo "all passed"
