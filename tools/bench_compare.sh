#!/usr/bin/env bash
# Runs the kernel day benchmark and a whole-firmware virtual day of the
# simulator for a base revision and for a build (default: of this tree), in
# turns, and prints both: wall time of each run and the median of each.
#   tools/bench_compare.sh BASE_REV [BUILD_DIR] [ROUNDS]
# Each figure is given as wall time and as processor time.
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
# Each run's wall time and processor time (user + system) in seconds: on a
# busy machine the processor time is the steadier of the two.
measure() {
  local TIMEFORMAT='%R %U %S' t
  t=$( { time "$@" </dev/null >/dev/null 2>&1; } 2>&1 )
  awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' <<<"$t"
}
kernel_day() { measure "$1/bench/kernel_day_bench"; }
firmware_day() {
  rm -f "$tmp/flash.img"
  measure "$1/spore-sim" --pace virtual --for 24h --line uart1=none --flash "$tmp/flash.img"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for f in kb kn fb fn; do : > "$tmp/$f"; done
for i in $(seq "$rounds"); do
  kernel_day "$base_build" >> "$tmp/kb"; kernel_day "$build" >> "$tmp/kn"
  firmware_day "$base_build" >> "$tmp/fb"; firmware_day "$build" >> "$tmp/fn"
done
column_of() { cut -d' ' -f"$1" "$tmp/$2"; }
# What the build was made of: its source tree's revision, "+" when it has changes.
after_src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
after=$(git -C "$after_src" rev-parse --short HEAD 2>/dev/null || echo "?")
[ -z "$(git -C "$after_src" status --porcelain --untracked-files=no 2>/dev/null)" ] || after="$after+"
width=$((rounds * 7 + 2))
[ "$width" -ge 30 ] || width=30
printf "%-26s %-${width}s %s\n" "(s, $rounds rounds)" "before ($base_rev)" "after ($after)"
for c in 1 2; do
  what=$([ "$c" = 1 ] && echo "wall" || echo "processor")
  printf "%-26s %-${width}s %s\n" "kernel day, $what" "$(column_of $c kb | paste -sd' ')" "$(column_of $c kn | paste -sd' ')"
  printf "%-26s %-${width}s %s\n" "firmware day, $what" "$(column_of $c fb | paste -sd' ')" "$(column_of $c fn | paste -sd' ')"
done
for c in 1 2; do
  what=$([ "$c" = 1 ] && echo "wall" || echo "processor")
  kb=$(column_of $c kb | median); kn=$(column_of $c kn | median)
  fb=$(column_of $c fb | median); fn=$(column_of $c fn | median)
  awk -v w="$what" -v kb="$kb" -v kn="$kn" -v fb="$fb" -v fn="$fn" 'BEGIN {
    printf "median %-9s kernel day %.2f -> %.2f s (%+.1f%%), firmware day %.2f -> %.2f s (%+.1f%%)\n",
           w, kb, kn, (kn - kb) * 100 / kb, fb, fn, (fn - fb) * 100 / fb }'
done
