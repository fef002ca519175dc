#!/usr/bin/env bash
# The uninstaller as installed: a build for a temporary prefix is installed there, its resources
# are checked against the values built into it, each removal script is run by a runner as the
# current user, and the real program is driven on the X display with a pkexec that runs
# commands as the current user.
# Usage: install-and-remove.sh SOURCE_DIR      (needs DISPLAY and the private session bus)
set -euo pipefail

# The program ends every Quavix Studio it finds in the process table. The whole test runs in a
# process table of its own (a PID namespace), so that the program finds only what the test
# started; a Quavix Studio running beside the test, as this one started outside, lives on.
if [ -z "${QV_OWN_PROCESS_TABLE:-}" ]; then
  if [ "$(id -u)" = 0 ]; then
    ns=(unshare --pid --fork --mount-proc --kill-child)
  else
    ns=(unshare --user --map-current-user --pid --fork --mount-proc --kill-child)
  fi
  if ! "${ns[@]}" true 2> /dev/null; then
    echo "SKIP: cannot run in a process table of its own (${ns[*]})" >&2
    exit 77
  fi
  outside=$(mktemp -d "${TMPDIR:-/tmp}/qv-uninstall-beside-XXXXXX")
  cp /bin/sleep "$outside/quavix-studio"
  "$outside/quavix-studio" 3600 &
  beside=$!
  status=0
  QV_OWN_PROCESS_TABLE=1 "${ns[@]}" bash "$0" "$@" || status=$?
  if ! kill -0 "$beside" 2> /dev/null; then
    echo "FAIL: the uninstaller ended a Quavix Studio the test had not started" >&2
    status=1
  fi
  kill "$beside" 2> /dev/null || :
  wait "$beside" 2> /dev/null || :
  rm -rf "$outside"
  exit "$status"
fi

SRC=$(cd "$1" && pwd)
T=$(mktemp -d "${TMPDIR:-/tmp}/qv-uninstall-XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || :; done
  rm -rf "$T"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  # What the display showed, for people to look at (in the folder the test runs in).
  [ -n "${DISPLAY:-}" ] && ffmpeg -y -loglevel error -f x11grab -video_size 1280x800 -i "$DISPLAY" \
    -frames:v 1 "$PWD/uninstaller-install-failure.png" 2>/dev/null || :
  [ -f "$T/program.log" ] && cat "$T/program.log" >&2
  exit 1
}

PREFIX=$T/prefix
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache} CCACHE_BASEDIR=$SRC CCACHE_NOHASHDIR=true
cmake -S "$SRC" -B "$T/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DQV_TESTS=OFF -DQV_BENCH=OFF > "$T/configure.log" 2>&1 ||
  { cat "$T/configure.log"; fail "configure"; }
# Whatever the prefix, the polkit action and rule go where polkitd reads them, and the uninstaller
# names them and the wake program's folder there.
grep -q '"/usr/share/polkit-1/actions"' "$T/build/scheduler/wake/cmake_install.cmake" ||
  fail "the polkit action is not installed where polkitd reads actions"
for p in /usr/share/polkit-1/actions/com.vevozeder.quavix_studio.policy \
         /etc/polkit-1/rules.d/50-com.vevozeder.quavix_studio.rules /var/lib/quavix-studio; do
  grep -q "<string>$p</string>" "$T/build/uninstaller/stage/share/quavix-studio-uninstaller/files.plist" ||
    fail "the uninstaller does not name $p"
done
# From here on those places lie in the test's tree, with a stand-in rtcwake that logs its call.
WAKE=$T/var/lib/quavix-studio
mkdir -p "$T/fakebin"
printf '#!/bin/sh\necho "$*" >> "%s/rtcwake.log"\n' "$T" > "$T/fakebin/rtcwake"
chmod +x "$T/fakebin/rtcwake"
cmake -S "$SRC" -B "$T/build" -DQV_POLKIT_ACTIONS_DIR="$T/polkit/actions" -DQV_POLKIT_RULES_DIR="$T/polkit/rules.d" \
  -DQV_WAKE_STATE_DIR="$WAKE" -DQV_RTCWAKE="$T/fakebin/rtcwake" > "$T/configure.log" 2>&1 ||
  { cat "$T/configure.log"; fail "configure with the test's places"; }
cmake --build "$T/build" --target quavix-studio-uninstaller -j 4 > "$T/build.log" 2>&1 ||
  { tail -50 "$T/build.log"; fail "build"; }
cmake --install "$T/build" --component uninstaller > /dev/null
RES=$PREFIX/share/quavix-studio-uninstaller
for f in uninstall_app uninstall_kext uninstall_both files.plist MainWindow.ui welcome.html background.svg; do
  [ -f "$RES/$f" ] || fail "$f not installed"
done
[ -x "$PREFIX/bin/quavix-studio-uninstaller" ] || fail "program not installed"

# The values built into the program are those of the installed files, by a CRC-32 we did not write.
python3 - "$RES" "$T/build/uninstaller/generated/UninstallerChecksums.h" <<'PY' || fail "checksums"
import re, sys, zlib
res, header = sys.argv[1], open(sys.argv[2]).read()
built = [int(v, 16) for v in re.findall(r'0x([0-9a-f]{8})u', header)]
files = ['uninstall_app', 'uninstall_kext', 'uninstall_both', 'files.plist']
actual = [zlib.crc32(open(f'{res}/{f}', 'rb').read()) for f in files]
assert built == actual, (built, actual)
PY

# The components' files, from the installed list; every one of them lies under the prefix or
# the test's home, so nothing outside this test can be touched.
export HOME=$T/home
mkdir -p "$HOME"
python3 - "$RES/files.plist" "$HOME" "$T" > "$T/paths" <<'PY' || fail "file list"
import plistlib, sys
lst, home, root = plistlib.load(open(sys.argv[1], 'rb')), sys.argv[2], sys.argv[3]
assert sorted(lst) == ['0', '1'], lst
for key in ('0', '1'):
    mode, *paths = lst[key]
    assert isinstance(mode, int) and paths
    for p in paths:
        p = home + p[1:] if p.startswith('~/') else p
        assert p.startswith(root + '/'), p
        print(key, p)
PY
make_installed() {
  while read -r key path; do
    mkdir -p "$(dirname "$path")"
    case "$path" in
      *.*) echo installed > "$path" ;;
      *) mkdir -p "$path" && echo installed > "$path/file" ;;
    esac
  done < "$T/paths"
}
# expect_present COMPONENT yes|no
expect_present() {
  while read -r key path; do
    [ "$key" = "$1" ] || continue
    if [ "$2" = yes ]; then [ -e "$path" ] || fail "$path was removed"
    else [ ! -e "$path" ] || fail "$path was kept"; fi
  done < "$T/paths"
}

# Each script as the current user, fed on standard input as the program feeds it.
for script in uninstall_app uninstall_kext uninstall_both; do
  make_installed
  /bin/sh -s < "$RES/$script" || fail "$script exited $?"
  case $script in
    uninstall_app) expect_present 0 no; expect_present 1 yes ;;
    uninstall_kext) expect_present 0 yes; expect_present 1 no ;;
    uninstall_both) expect_present 0 no; expect_present 1 no ;;
  esac
done
echo "scripts: ok"

# The wake program's list and its alarm: a list with an event ahead has the alarm cleared, one
# with only past events has not, and the folder goes either way.
for when in ahead past; do
  make_installed
  rm -f "$T/rtcwake.log"
  case $when in
    ahead) echo "$(( $(date +%s) + 86400 )) com.vevozeder.quavix_studio" > "$WAKE/wake-events" ;;
    past) echo "1000 com.vevozeder.quavix_studio" > "$WAKE/wake-events" ;;
  esac
  /bin/sh -s < "$RES/uninstall_app" || fail "uninstall_app exited $? ($when)"
  [ ! -e "$WAKE" ] || fail "the wake program's folder was kept ($when)"
  case $when in
    ahead) [ "$(cat "$T/rtcwake.log" 2>/dev/null)" = "-m disable" ] || fail "the wake alarm was not cleared" ;;
    past) [ ! -e "$T/rtcwake.log" ] || fail "rtcwake ran for a list without an event ahead" ;;
  esac
done
echo "wake: ok"

# Run as root for another user, the per-user removal acts as that user: a link the user put in
# place of ~/.config does not lead root into a folder the user cannot write.
chmod 755 "$T"
if [ "$(id -u)" = 0 ] && getent passwd 65534 > /dev/null &&
   setpriv --reuid=65534 --regid=65534 --clear-groups -- test -x "$T"; then
  USERHOME=$T/userhome
  mkdir -p "$T/getentbin" "$USERHOME" "$T/victim/autostart"
  printf '#!/bin/sh\n[ "$1 $2" = "passwd 65534" ] && echo "nobody:x:65534:65534::%s:/bin/sh"\n' "$USERHOME" \
    > "$T/getentbin/getent"
  chmod +x "$T/getentbin/getent"
  chown 65534:65534 "$USERHOME"
  ENTRY=autostart/com.vevozeder.quavix_studio.scheduler.desktop
  echo keep > "$T/victim/$ENTRY"
  ln -s "$T/victim" "$USERHOME/.config"
  make_installed
  env PKEXEC_UID=65534 PATH="$T/getentbin:$PATH" /bin/sh -s < "$RES/uninstall_app" || :
  [ -e "$T/victim/$ENTRY" ] || fail "the removal followed the user's link as root"
  rm "$USERHOME/.config"
  mkdir -p "$USERHOME/.config/autostart"
  echo installed > "$USERHOME/.config/$ENTRY"
  chown -R 65534:65534 "$USERHOME/.config"
  env PKEXEC_UID=65534 PATH="$T/getentbin:$PATH" /bin/sh -s < "$RES/uninstall_app" || fail "uninstall_app for the user"
  [ ! -e "$USERHOME/.config/$ENTRY" ] || fail "the user's own entry was kept"
  echo "per-user removal: ok"
fi

# The real program on the X display.
[ -n "${DISPLAY:-}" ] || fail "needs DISPLAY"
mkdir -p "$T/fakeapp" "$T/runtime"
chmod 700 "$T/runtime"
printf '#!/bin/sh\n# Runs the command as the current user.\nexec "$@"\n' > "$T/fakebin/pkexec"
chmod +x "$T/fakebin/pkexec"
cp /bin/sleep "$T/fakeapp/quavix-studio"
"$T/fakeapp/quavix-studio" 600 &
APP=$!
PIDS+=("$APP")

# wait_for DESCRIPTION COMMAND...: polls for up to a minute.
wait_for() {
  local what=$1; shift
  for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}
window() { xdotool search --onlyvisible --name '^Quavix Studio Uninstaller$' 2>/dev/null | head -n1; }
have_window() { [ -n "$(window)" ]; }
# The sheet is a second visible window of the program (it carries only the newer name property).
have_sheet() { [ "$(xdotool search --onlyvisible --pid "$1" 2>/dev/null | wc -l)" -ge 2 ]; }
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; }
gone() { while read -r key path; do [ "$key" = "$1" ] && [ -e "$path" ] && return 1; done < "$T/paths"; return 0; }
# The removal script runs as a child of the program (directly when it is root): once it has
# ended, nothing it started still writes under the prefix.
scripts_ended() { ! pgrep -P "$1" > /dev/null; }

# run_program BOX_TO_UNCHECK: Continue, uncheck one box, Uninstall, confirm.
run_program() {
  env PATH="$T/fakebin:$PATH" XDG_RUNTIME_DIR="$T/runtime" QT_QPA_PLATFORM=xcb \
    "$PREFIX/bin/quavix-studio-uninstaller" > "$T/program.log" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  wait_for "the window" have_window
  local wid
  wid=$(window)
  click "$wid" 556 391                      # Continue
  click "$wid" 157 $((85 + 26 * $1))        # the box of that component
  click "$wid" 556 391                      # Uninstall
  wait_for "the confirmation" have_sheet "$pid"
  xdotool key Return
  wait_for "the removal" gone $((1 - $1))
  wait_for "the removal script to end" scripts_ended "$pid"
  kill "$pid"
  wait "$pid" 2>/dev/null || :
}

make_installed
run_program 0                               # the driver only
expect_present 0 yes
kill -0 "$APP" 2>/dev/null || fail "the application was asked to quit for the driver alone"
make_installed
run_program 1                               # the application only
expect_present 1 yes
wait_for "the application to end" sh -c "! kill -0 $APP 2>/dev/null"
echo "program: ok"
