#!/usr/bin/env bash
# The real quavix-studio started on its own domain holding export history and shortcuts leaves
# both in the domain every exporter shares and none in its own; a second start changes nothing.
# Usage: exporter-domain-journey.sh APP-BINARY APP-ID
set -euo pipefail
APP=$1
ID=$2
. "$(dirname "$0")/program-session.sh"

on_bus() { dbus-send --session --print-reply --dest="$ID" "$OBJECT" org.freedesktop.DBus.Peer.Ping; }
stop_app() {
  quit
  waitfor ended || fail "the application did not quit"
  local status=0; wait "$pid" || status=$?; pid=
  [ "$status" -eq 0 ] || fail "quit with status $status"
}
own="$XDG_CONFIG_HOME/$ID.plist"
shared="$XDG_CONFIG_HOME/com.vevozeder.exporter.plist"
python3 - "$own" <<'EOF2'
import plistlib, sys
plistlib.dump({'showWelcomeSplash': False,
               'OVLExportHistory': [{'class': 'OVLLocalExporter', 'path': '/Music', 'pathIsDir': True, 'replacementPolicy': 2}],
               'OVLExportShortcuts': [{'name': 'Desk', 'exporter': {'class': 'OVLLocalExporter', 'path': '/Desk'},
                                       'showsPanel': False, 'availableToAllApps': True}]},
              open(sys.argv[1], 'wb'))
EOF2
check() {
  python3 - "$own" "$shared" <<'EOF2'
import plistlib, sys
own = plistlib.load(open(sys.argv[1], 'rb'))
shared = plistlib.load(open(sys.argv[2], 'rb'))
assert 'OVLExportHistory' not in own and 'OVLExportShortcuts' not in own, sorted(own)
assert own['showWelcomeSplash'] is False, own
assert shared['OVLExportHistory'][0]['path'] == '/Music', shared
assert shared['OVLExportShortcuts'][0]['name'] == 'Desk', shared
EOF2
}

echo "first start: the keys move"
start
waitfor on_bus || fail "the application is not on the bus"
stop_app
check || fail "the keys did not move"
before=$(md5sum "$shared")

echo "second start: nothing changes"
start
waitfor on_bus || fail "the application is not on the bus at the second start"
stop_app
check || fail "the second start changed the domains"
[ "$(md5sum "$shared")" = "$before" ] || fail "the second start rewrote the shared domain"
echo "all passed"
