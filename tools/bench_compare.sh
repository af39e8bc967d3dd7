#!/usr/bin/env bash
# Runs the kernel day benchmark and a whole-firmware virtual day of the
# simulator for a base revision and for a build of the working tree, in
# turns, and prints both: wall time of each run and the median of each.
#   tools/bench_compare.sh BASE_REV [BUILD_DIR] [ROUNDS]
# The base is built next to BUILD_DIR, in BUILD_DIR-bench-base (a git
# worktree of BASE_REV and its build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base_rev=$1
build=${2:-"$root/build/default"}
rounds=${3:-3}
base_src="$build-bench-base/src"
base_build="$build-bench-base/build"
if [ ! -d "$base_src" ]; then
  git -C "$root" worktree add --detach "$base_src" "$base_rev" >/dev/null
else
  git -C "$base_src" checkout -q --detach "$base_rev"
fi
cmake -S "$base_src" -B "$base_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPORE_TARGET=OFF >/dev/null
cmake --build "$base_build" --target kernel_day_bench spore-sim >/dev/null
cmake --build "$build" --target kernel_day_bench spore-sim >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
kernel_day() { "$1/bench/kernel_day_bench" | sed -n 's/^wall time *: \([0-9.]*\) s/\1/p'; }
firmware_day() {
  rm -f "$tmp/flash.img"
  local t0 t1
  t0=$(date +%s.%N)
  "$1/spore-sim" --pace virtual --for 24h --line uart1=none --flash "$tmp/flash.img" </dev/null >/dev/null 2>&1
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", b - a }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
: > "$tmp/kb"; : > "$tmp/kn"; : > "$tmp/fb"; : > "$tmp/fn"
for i in $(seq "$rounds"); do
  kernel_day "$base_build" >> "$tmp/kb"; kernel_day "$build" >> "$tmp/kn"
  firmware_day "$base_build" >> "$tmp/fb"; firmware_day "$build" >> "$tmp/fn"
done
printf 'wall time (s)           %-28s %s\n' "before ($base_rev)" "after (working tree)"
printf 'kernel day bench        %-28s %s\n' "$(paste -sd' ' "$tmp/kb")" "$(paste -sd' ' "$tmp/kn")"
printf 'whole-firmware day      %-28s %s\n' "$(paste -sd' ' "$tmp/fb")" "$(paste -sd' ' "$tmp/fn")"
kb=$(median < "$tmp/kb"); kn=$(median < "$tmp/kn"); fb=$(median < "$tmp/fb"); fn=$(median < "$tmp/fn")
awk -v kb="$kb" -v kn="$kn" -v fb="$fb" -v fn="$fn" 'BEGIN {
  printf "median: kernel day %.3f -> %.3f s (%+.1f%%), firmware day %.2f -> %.2f s (%+.1f%%)\n",
         kb, kn, (kn - kb) * 100 / kb, fb, fn, (fn - fb) * 100 / fb }'
