#!/usr/bin/env bash
# What the program costs while nobody uses it: CPU (user + system, from /proc/<pid>/stat) of
# quavix-studio over a quiet spell with only its recorder window open, then with Preferences open,
# beside pavucontrol idle on the same display in the same spells. Private bus, sound server and
# Xvfb display with openbox (scripts/start-services); a first launch builds the plug-in catalogue
# and is left to settle before measuring. Run as root, the program is started without the right to
# administer the network, as a desktop user runs it: the launch and termination notices then come
# from looks at /proc, not from the kernel's process events (QV_IDLE_PROCESS_EVENTS=1 keeps them).
# Usage: bench/idle.sh [build dir] [seconds per spell, default 60]
set -euo pipefail
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
SPELL=${2:-60}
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
# Prints each process's share of one core over the spell, in percent.
measure() {
  local a0 b0 a1 b1 hz
  hz=$(getconf CLK_TCK)
  a0=$(ticks "$1"); b0=$(ticks "$2")
  sleep "$SPELL"
  a1=$(ticks "$1"); b1=$(ticks "$2")
  awk -v a=$((a1 - a0)) -v b=$((b1 - b0)) -v hz="$hz" -v s="$SPELL" \
    'BEGIN { printf "%8.2f %% %12.2f %%\n", 100 * a / hz / s, 100 * b / hz / s }'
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

# Preferences through the recorder window's menu: right click, the first submenu, its fourth item.
recorder=$(window "Quavix Studio")
eval "$(xdotool getwindowgeometry --shell "$recorder")"
xdotool mousemove $((X + 60)) $((Y + 40)) click 3
sleep 0.5
xdotool key Down Right Down Down Down Return
window "Preferences" > /dev/null
sleep 5
printf '%-34s ' "recorder and Preferences (${SPELL} s)"
measure "$app" "$pavu"
