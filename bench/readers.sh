#!/usr/bin/env bash
# Decoding 10 minutes of AAC, MP3 and Apple Lossless through OVLAudioFile (bench_readers) against
# `ffmpeg -f null` on the same files. Both are timed the same way: whole processes under
# /usr/bin/time (CPU = user + system, and wall), median of three interleaved runs, which side goes
# first alternating; the CPU ratio's range over the runs follows.
# Usage: bench/readers.sh [build dir]
set -euo pipefail
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
BUILD=${1:-build}
ninja -C "$BUILD" bench_readers > /dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ffmpeg -v error -f lavfi -i "sine=f=440:r=44100:d=600" -ac 2 "$dir/src.wav"
ffmpeg -v error -i "$dir/src.wav" -c:a aac -b:a 128k "$dir/a.m4a"
ffmpeg -v error -i "$dir/src.wav" -c:a libmp3lame -b:a 128k "$dir/a.mp3"
ffmpeg -v error -i "$dir/src.wav" -c:a alac -sample_fmt s16p "$dir/b.m4a"
# prints "cpu wall" of one run of the command
cost() { /usr/bin/time -f '%U %S %e' -o "$dir/t" "$@" > /dev/null 2>&1; awk '{printf "%.3f %.3f\n", $1 + $2, $3}' "$dir/t"; }
printf '%-6s %16s %16s %10s %10s\n' file 'ours cpu/wall' 'ffmpeg cpu/wall' 'cpu ratio' 'wall ratio'
for f in a.m4a a.mp3 b.m4a; do
  : > "$dir/ours"; : > "$dir/ref"
  for i in 1 2 3; do
    if [ $((i % 2)) = 1 ]; then
      cost "$BUILD/bench/bench_readers" "$dir/$f" >> "$dir/ours"
      cost ffmpeg -v error -threads 1 -i "$dir/$f" -f null - >> "$dir/ref"
    else
      cost ffmpeg -v error -threads 1 -i "$dir/$f" -f null - >> "$dir/ref"
      cost "$BUILD/bench/bench_readers" "$dir/$f" >> "$dir/ours"
    fi
  done
  python3 - "$f" "$dir/ours" "$dir/ref" <<'PY'
import statistics, sys
name, ours, ref = sys.argv[1], [l.split() for l in open(sys.argv[2])], [l.split() for l in open(sys.argv[3])]
med = lambda rows, k: statistics.median(float(r[k]) for r in rows)
oc, ow, rc, rw = med(ours, 0), med(ours, 1), med(ref, 0), med(ref, 1)
pairs = [float(r[0]) / float(o[0]) for o, r in zip(ours, ref)]
print(f"{name:6s} {oc:7.2f} / {ow:6.2f} {rc:7.2f} / {rw:6.2f} {rc / oc:10.2f} {rw / ow:10.2f}"
      f"   (CPU ratio per run {min(pairs):.2f}-{max(pairs):.2f})")
PY
done
echo "(ratio ffmpeg / ours: above 1, ours costs less)"
