#!/usr/bin/env bash
# The real quavix-studio files its recordings into the library package: a first start moves the
# recordings of the earlier plain library folder into "Quavix Studio Library.qvpl" in the
# documents folder, a recording started and stopped over the bus lands there as a track with its
# binary meta list, and a second start loads the package again (tidying it as it loads) with the
# track in place, a track whose cache was never made gets it after launch, and a packaged track
# handed to the running program comes in.
# Usage: library-journey.sh APP-BINARY APP-ID
set -euo pipefail
APP=$1
ID=$2
. "$(dirname "$0")/program-session.sh"

bus() { dbus-send --session --print-reply --dest="$ID" "$@"; }
on_bus() { bus "$OBJECT" org.freedesktop.DBus.Peer.Ping; }
recorder() { bus "$OBJECT/Recorders/0" "$ID.Recorder.$1"; }
stop_app() {
  quit
  waitfor ended || fail "the application did not quit"
  local status=0; wait "$pid" || status=$?; pid=
  [ "$status" -eq 0 ] || fail "quit with status $status"
}
package="$HOME/Documents/Quavix Studio Library.qvpl"
earlier="$HOME/Music/Quavix Studio Library"
# The new recording's original (not the earlier one moved in).
new_original() { compgen -G "$package/*.original.*" | grep -v "/Earlier" | head -n1; }
filed() { local f; f=$(new_original) && [ -n "$f" ] && [ -f "${f%.original.*}.meta.plist" ]; }

# No welcome screen.
python3 - "$XDG_CONFIG_HOME/$ID.plist" <<'EOF2'
import plistlib, sys
plistlib.dump({'showWelcomeSplash': False}, open(sys.argv[1], 'wb'))
EOF2
# What the earlier version left in the plain folder.
mkdir -p "$earlier/Interviews"
echo "earlier audio" > "$earlier/Earlier.original.aif"
python3 -c "import plistlib,sys; plistlib.dump({'User': {'Description': 'earlier'}}, open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)" \
  "$earlier/Earlier.meta.plist"
echo "interview" > "$earlier/Interviews/Guest.original.aif"
echo "kept" > "$earlier/notes.txt"

echo "first start: the package is made and the earlier recordings move in"
start
waitfor on_bus || fail "the application is not on the bus"
# The name on the bus is taken before the library opens.
package_made() { [ "$(cat "$package/PkgInfo")" = "BNDLqVxa" ]; }
waitfor package_made || [ -f "$package/PkgInfo" ] || fail "no package"
[ "$(cat "$package/PkgInfo")" = "BNDLqVxa" ] || fail "PkgInfo holds $(cat "$package/PkgInfo")"
python3 -c "import plistlib,sys; assert plistlib.load(open(sys.argv[1],'rb')) == {'version': '1.0.1'}" \
  "$package/version.plist" || fail "version.plist"
[ "$(cat "$package/Earlier.original.aif")" = "earlier audio" ] || fail "the earlier recording did not move in"
[ -f "$package/Earlier.meta.plist" ] || fail "the earlier meta list did not move in"
[ "$(cat "$package/Interviews/Guest.original.aif")" = "interview" ] || fail "the earlier group did not move in"
[ "$(cat "$earlier/notes.txt")" = "kept" ] || fail "what is no recording was not left in place"

echo "a recording over the bus is filed into the package"
sox -n -r 48000 -c 2 "$work/tone.wav" synth 60 sine 1000 vol 0.3
paplay --client-name=qv-library-tone "$work/tone.wav" & tone=$!
recorder Start >/dev/null || fail "Start failed"
waitfor recorder_state Krec || fail "the recording did not start"
writing() { compgen -G "$package/*.original.*" | grep -qv /Earlier; }
waitfor writing || fail "nothing is written into the package"
sleep 1
recorder Stop >/dev/null || fail "Stop failed"
waitfor filed || fail "the recording was not filed: $(ls "$package")"
kill "$tone" 2>/dev/null || true; tone=
original=$(new_original)
base=${original%.original.*}
python3 - "$base.meta.plist" <<'EOF2' || fail "the meta list is not the library's"
import plistlib, sys
raw = open(sys.argv[1], 'rb').read()
assert raw.startswith(b'bplist00'), 'not binary'
user = plistlib.loads(raw)['User']
assert user['AudioFileEditorSettings']['duration'] > 0.5, user
EOF2
seconds=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$original")
awk -v s="$seconds" 'BEGIN { exit !(s > 0.5) }' || fail "$(basename "$original") holds $seconds s"
stop_app

echo "second start: the package is loaded again, its track in place, and a stale cache is made anew"
echo "stray" > "$package/Gone.meta.plist" # a list of no track: tidied away when the package loads
# A track whose settings ask for AAC and whose cache was never made: the launch walk encodes it.
sox -n -r 44100 -c 2 -b 16 "$package/Cached.original.wav" synth 2 sine 660 vol 0.3
python3 - "$package/Cached.meta.plist" <<'EOF2'
import plistlib, sys
settings = {'EncodeSettings': {'fileType': int.from_bytes(b'm4af', 'big')}}
plistlib.dump({'User': {'AudioFileEditorSettings': settings, 'CachedEditorSettings': {}}},
              open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)
EOF2
start
waitfor on_bus || fail "the application is not on the bus at the second start"
waitfor test ! -e "$package/Gone.meta.plist" || fail "the second start did not load the package"
[ -f "$original" ] && [ -f "$base.meta.plist" ] && [ -f "$package/Earlier.original.aif" ] ||
  fail "the second start lost a track: $(ls "$package")"
cache_recorded() {
  python3 - "$package/Cached.meta.plist" <<'EOF2'
import plistlib, sys
user = plistlib.load(open(sys.argv[1], 'rb'))['User']
assert user['CachedEditorSettings'] == user['AudioFileEditorSettings'], user
EOF2
}
waitfor cache_recorded || fail "the launch did not make the cache: $(ls "$package")"
[ "$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of default=nw=1:nk=1 "$package/Cached.cached.m4a")" = aac ] ||
  fail "the cache is no AAC"
seconds=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$package/Cached.cached.m4a")
awk -v s="$seconds" 'BEGIN { exit !(s > 1.95 && s < 2.05) }' || fail "the cache holds $seconds s, not the track's 2 s"

echo "a packaged track handed to the running program comes into the library"
bundle=$work/Interview.qvpt
mkdir -p "$bundle/Contents/Resources/Audio"
printf 'qVprqVpt' > "$bundle/Contents/PkgInfo"
python3 -c "import plistlib,sys; plistlib.dump({'User': {'Description': 'packaged'}}, open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)" \
  "$bundle/Contents/Info.plist"
sox -n -r 44100 -c 2 "$bundle/Contents/Resources/Audio/Interview.wav" synth 2 sine 440 vol 0.3
"$APP" "$bundle" > "$work/hand-over.log" 2>&1 || fail "the hand-over failed: $(cat "$work/hand-over.log")"
imported() { compgen -G "$package/Interview.original.*" && [ -f "$package/Interview.meta.plist" ]; }
waitfor imported || fail "the packaged track did not come in: $(ls "$package")"
stop_app
echo "all passed"
