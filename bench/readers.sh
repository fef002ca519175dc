#!/usr/bin/env bash
# Decoding 10 minutes of AAC, MP3 and Apple Lossless through OVLAudioFile against
# `ffmpeg -f null` on the same files. Usage: bench/readers.sh [build dir]
set -euo pipefail
BUILD=${1:-build}
ninja -C "$BUILD" bench_readers > /dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ffmpeg -v error -f lavfi -i "sine=f=440:r=44100:d=600" -ac 2 "$dir/src.wav"
ffmpeg -v error -i "$dir/src.wav" -c:a aac -b:a 128k "$dir/a.m4a"
ffmpeg -v error -i "$dir/src.wav" -c:a libmp3lame -b:a 128k "$dir/a.mp3"
ffmpeg -v error -i "$dir/src.wav" -c:a alac -sample_fmt s16p "$dir/b.m4a"
for f in a.m4a a.mp3 b.m4a; do
  ref=$( { /usr/bin/time -f %e ffmpeg -v error -threads 1 -i "$dir/$f" -f null -; } 2>&1 | tail -n1)
  ours=$("$BUILD/bench/bench_readers" "$dir/$f" | cut -f3 | cut -d' ' -f1)
  python3 -c "print(f'$f: ffmpeg {float(\"$ref\"):.2f} s, OVLAudioFile {float(\"$ours\"):.2f} s, ratio (ffmpeg/ours) {float(\"$ref\")/float(\"$ours\"):.2f}')"
done
