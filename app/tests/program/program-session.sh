# Sourced by the program's tests: the real quavix-studio ($APP, application identifier $ID) in a
# home of its own under a fresh folder ($work), removed with whatever still runs when the test ends. Needs the display and bus of
# scripts/start-services (exits 77, skipped, without them).
if [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "needs the display and bus of scripts/start-services"
  exit 77
fi

OBJECT=/${ID//.//}
work=$(mktemp -d)
pid=
tone=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$tone" ]; then kill "$tone" 2>/dev/null || true; fi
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
start() { "$APP" "$@" >"$work/app.log" 2>&1 & pid=$!; }
ended() { ! kill -0 "$pid" 2>/dev/null; }
quit() {
  dbus-send --session --type=method_call --dest="$ID" "$OBJECT" "$ID.Application.Quit"
}
# The recorder window's recorder state as scripts read it ("Krec" while recording).
recorder_state() {
  dbus-send --session --print-reply --dest="$ID" "$OBJECT/Recorders/0" \
    org.freedesktop.DBus.Properties.Get "string:$ID.Recorder" string:currentState |
    grep -q "\"$1\""
}
