#!/usr/bin/env bash
# The removal script's per-user part as built, run as root the ways it is started: through
# pkexec or sudo for an unprivileged user (whose HOME sudo may keep), and by root alone. A link
# placed along ~/.config must never lead root to another folder's autostart entry; the user's own
# entry goes. The user is "nobody", whose home the test's getent names.
# Usage: user-files-removal.sh BUILT_REMOVAL_SCRIPT       (needs root; skipped otherwise)
set -euo pipefail
SCRIPT=$1
if [ "$(id -u)" != 0 ]; then
  echo "skipped: run as root only (the removal drops to another user)"
  exit 77
fi
if ! getent passwd 65534 > /dev/null; then
  echo "skipped: no user 65534"
  exit 77
fi
T=$(mktemp -d "${TMPDIR:-/tmp}/qv-userfiles-XXXXXX")
trap 'rm -rf "$T"' EXIT
chmod 755 "$T"
fail() { echo "FAIL: $*" >&2; exit 1; }
setpriv --reuid=65534 --regid=65534 --clear-groups -- test -x "$T" ||
  { echo "skipped: user 65534 cannot reach $T"; exit 77; }

# The built script without the lines that remove installed files: they name real system paths.
grep -v -e "^remove '" -e "^clear_wake_alarm '" -e "^refresh " "$SCRIPT" > "$T/removal.sh"
ENTRY=$(sed -n "s/^remove_for_user '\(.*\)'$/\1/p" "$SCRIPT")
[ -n "$ENTRY" ] || fail "the script removes no per-user file"
case $ENTRY in .config/*) ;; *) fail "the per-user file is not under ~/.config: $ENTRY" ;; esac
INNER=${ENTRY#.config/}

USERHOME=$T/userhome ROOTHOME=$T/roothome VICTIM=$T/victim
mkdir -p "$T/bin"
printf '#!/bin/sh\n[ "$1 $2" = "passwd 65534" ] && echo "nobody:x:65534:65534::%s:/bin/sh"\n' "$USERHOME" \
  > "$T/bin/getent"
chmod +x "$T/bin/getent"

# set_up HOME_DIR OWNER link|folder: the home, its ~/.config a link to the victim's folder or a
# real folder holding the entry; the victim's entry is root's, in folders only root can write.
set_up() {
  rm -rf "$USERHOME" "$ROOTHOME" "$VICTIM"
  mkdir -p "$VICTIM/$(dirname "$INNER")" "$1"
  echo victim > "$VICTIM/$INNER"
  chmod -R go-w "$VICTIM"
  if [ "$3" = link ]; then
    ln -s "$VICTIM" "$1/.config"
  else
    mkdir -p "$1/$(dirname "$ENTRY")"
    echo own > "$1/$ENTRY"
  fi
  chown -hR "$2" "$1"
}

# name | invoking user's variables | HOME | home's owner | link or folder | entry removed
cases=(
  "sudo, HOME kept, link|SUDO_UID=65534|$USERHOME|65534:65534|link|no"
  "pkexec, link|PKEXEC_UID=65534|$USERHOME|65534:65534|link|no"
  "sudo, the user's own entry|SUDO_UID=65534|$USERHOME|65534:65534|folder|yes"
  "pkexec, the user's own entry|PKEXEC_UID=65534|$USERHOME|65534:65534|folder|yes"
  "root with a user's HOME, link|-|$USERHOME|65534:65534|link|no"
  "root with a user's HOME, own entry|-|$USERHOME|65534:65534|folder|yes"
  "root's own home, link|-|$ROOTHOME|0:0|link|no"
  "root's own home|-|$ROOTHOME|0:0|folder|yes"
  "sudo by root, own home|SUDO_UID=0|$ROOTHOME|0:0|folder|yes"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name who home owner kind removed <<< "$c"
  set_up "$home" "$owner" "$kind"
  vars=()
  [ "$who" = - ] || vars=("$who")
  rc=0
  env -u PKEXEC_UID -u SUDO_UID -u SUDO_USER -u SUDO_GID HOME="$home" PATH="$T/bin:$PATH" "${vars[@]}" \
    /bin/sh -s < "$T/removal.sh" > "$T/out" 2>&1 || rc=$?
  [ -f "$VICTIM/$INNER" ] || fail "$name: the entry behind the link was removed"
  if [ "$removed" = yes ]; then
    [ "$rc" = 0 ] || { cat "$T/out"; fail "$name: exited $rc"; }
    [ ! -e "$home/$ENTRY" ] || fail "$name: the entry was kept"
  else
    [ "$rc" != 0 ] || fail "$name: an entry left behind a link reported as removed"
    [ -L "$home/.config" ] || fail "$name: the link itself went"
  fi
  echo "ok: $name"
done
