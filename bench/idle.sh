#!/usr/bin/env bash
# What the program costs while nobody uses it: CPU (user + system, from /proc/<pid>/stat) of
# quavix-studio over quiet spells with only its recorder window open, then with the library window
# open too, then with Preferences open as well, beside pavucontrol idle on the same display in the
# same spells; each spell is measured ROUNDS times (default 3) for a range. Private bus, sound server and
# Xvfb display with openbox (scripts/start-services); a first launch builds the plug-in catalogue
# and is left to settle before measuring. Run as root, the program is started without the right to
# administer the network, as a desktop user runs it: the launch and termination notices then come
# from looks at /proc, not from the kernel's process events (QV_IDLE_PROCESS_EVENTS=1 keeps them).
# Usage: bench/idle.sh [build dir] [seconds per spell, default 60] [rounds, default 3]
set -euo pipefail
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
SPELL=${2:-60}
ROUNDS=${3:-3}
ninja -C "$BUILD" quavix-studio > /dev/null
for tool in openbox pavucontrol xdotool; do
  command -v "$tool" > /dev/null || { echo "idle.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

eval "$(scripts/start-services)"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  scripts/start-services stop "$QV_SERVICES_DIR" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
mkdir -p "$HOME/Music" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"

openbox > /dev/null 2>&1 &
pids+=($!)
sleep 1

# Waits for a window with this title; prints its id.
window() {
  for _ in $(seq 1 300); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2> /dev/null | head -1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  echo "idle.sh: no window \"$1\"" >&2
  return 1
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Prints each process's share of one core over each round of the spell, in percent, and the
# machine's load beside it.
measure() {
  local a0 b0 a1 b1 hz round
  hz=$(getconf CLK_TCK)
  for round in $(seq 1 "$ROUNDS"); do
    [ "$round" -gt 1 ] && printf '%-34s ' ''
    a0=$(ticks "$1"); b0=$(ticks "$2")
    sleep "$SPELL"
    a1=$(ticks "$1"); b1=$(ticks "$2")
    awk -v a=$((a1 - a0)) -v b=$((b1 - b0)) -v hz="$hz" -v s="$SPELL" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
      'BEGIN { printf "%8.2f %% %12.2f %%   load %s\n", 100 * a / hz / s, 100 * b / hz / s, load }'
  done
}

as_user=()
if [ "$(id -u)" -eq 0 ] && [ "${QV_IDLE_PROCESS_EVENTS:-0}" != 1 ] && command -v setpriv > /dev/null; then
  as_user=(setpriv --bounding-set -net_admin --inh-caps -net_admin)
fi
"${as_user[@]}" "$BUILD/app/quavix-studio" > "$work/app.log" 2>&1 &
app=$!
pids+=($app)
window "Quavix Studio" > /dev/null
# The first launch shows the welcome window and scans the plug-ins: close it, let it settle.
welcome=$(window "Welcome to Quavix Studio" || true)
[ -n "$welcome" ] && xdotool windowactivate --sync "$welcome" key --clearmodifiers Escape
sleep 20

pavucontrol > /dev/null 2>&1 &
pids+=($!)
pavu=$!
window "Volume Control" > /dev/null
sleep 5

printf '%-34s %10s %14s\n' spell quavix-studio pavucontrol
printf '%-34s ' "recorder window (${SPELL} s)"
measure "$app" "$pavu"

# The recorder window's menu: right click, then keys to an item of a submenu.
recorder=$(window "Quavix Studio")
menu() {
  xdotool windowactivate --sync "$recorder" 2> /dev/null || true
  eval "$(xdotool getwindowgeometry --shell "$recorder")"
  xdotool mousemove $((X + 60)) $((Y + 40)) click 3
  sleep 0.5
  xdotool key "$@"
}
# The library window: the fifth submenu (Window), its third item.
menu Down Down Down Down Down Right Down Down Return
window "Quavix Studio Library" > /dev/null
sleep 5
printf '%-34s ' "recorder and library (${SPELL} s)"
measure "$app" "$pavu"

# Preferences: the first submenu, its fourth item.
menu Down Right Down Down Down Return
window "Preferences" > /dev/null
sleep 5
printf '%-34s ' "recorder, library, Preferences (${SPELL} s)"
measure "$app" "$pavu"
