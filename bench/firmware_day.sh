#!/usr/bin/env bash
# The whole firmware in the default world for a virtual day, printed side by
# side: the console to a file; the same with --record (and what the record
# takes on disk); and the kernel's synthetic day (kernel_day_bench) for
# comparison. Processor time next to wall time: on a busy machine the wall
# time moves with the others' load.
#   bench/firmware_day.sh [BUILD_DIR] [DURATION] [ROUNDS]
# Each figure is the median of ROUNDS runs (default 3), taken in turns.
set -euo pipefail
build=${1:-build/default}
duration=${2:-1d}
rounds=${3:-3}
[ -x "$build/spore-sim" ] || { echo "no $build/spore-sim: build first" >&2; exit 2; }
build=$(cd "$build" && pwd)
sim="$build/spore-sim"
kernel_bench="$build/bench/kernel_day_bench"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

case $duration in
  *d) virt=$(( ${duration%d} * 86400 )) ;;
  *h) virt=$(( ${duration%h} * 3600 )) ;;
  *m) virt=$(( ${duration%m} * 60 )) ;;
  *s) virt=${duration%s} ;;
  *) virt=$duration ;;
esac

# One run of the simulator inside its own folder; prints its wall time and
# processor time (user + system), in seconds.
day() {
  local dir="$tmp/run" TIMEFORMAT='%R %U %S'
  rm -rf "$dir"
  mkdir -p "$dir"
  { time (cd "$dir" && "$sim" --pace virtual --for "$duration" --flash flash.img "$@" \
    </dev/null >console.txt 2>stderr.txt); } 2>"$tmp/times" ||
    { echo "spore-sim failed:" >&2; cat "$dir/stderr.txt" >&2; exit 1; }
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$tmp/times"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: > "$tmp/plain"; : > "$tmp/rec"; : > "$tmp/kernel"
for _ in $(seq "$rounds"); do
  day >> "$tmp/plain"
  day --record rec >> "$tmp/rec"
  if [ -x "$kernel_bench" ]; then
    "$kernel_bench" | sed -n 's/^virtual\/wall *: \([0-9.]*\) x.*/\1/p' >> "$tmp/kernel"
  fi
done
record_bytes=$(du -sb "$tmp/run/rec" | cut -f1)
text_bytes=0
for f in "$tmp/run/rec"/*; do
  case $f in *.gz) n=$(zcat "$f" | wc -c) ;; *) n=$(stat -c %s "$f") ;; esac
  text_bytes=$((text_bytes + n))
  printf '  %-16s %12d bytes on disk, %12d of text\n' "$(basename "$f")" "$(stat -c %s "$f")" "$n"
done > "$tmp/files"

col() { cut -d' ' -f"$1" "$tmp/$2" | median; }
kernel=$( [ -s "$tmp/kernel" ] && median < "$tmp/kernel" || echo 0)
echo "whole firmware, default world, $duration virtual ($virt s), median of $rounds runs"
printf '%-34s %10s %10s %14s %14s\n' "" "wall (s)" "cpu (s)" "x real (wall)" "x real (cpu)"
awk -v v="$virt" -v pw="$(col 1 plain)" -v pc="$(col 2 plain)" -v rw="$(col 1 rec)" -v rc="$(col 2 rec)" \
    -v k="$kernel" 'BEGIN {
  printf "%-34s %10.2f %10.2f %14.0f %14.0f\n", "console to a file", pw, pc, v / pw, v / pc
  printf "%-34s %10.2f %10.2f %14.0f %14.0f\n", "console to a file, --record", rw, rc, v / rw, v / rc
  if (k > 0) printf "%-34s %10s %10s %14.0f\n", "kernel_day_bench (synthetic load)", "", "", k
}'
awk -v b="$record_bytes" -v t="$text_bytes" 'BEGIN { printf "record: %.1f MB on disk (%.1f MB of text)\n", b / 1e6, t / 1e6 }'
cat "$tmp/files"
