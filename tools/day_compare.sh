#!/usr/bin/env bash
# A recorded whole-firmware virtual day, and the comparison of two of them.
#
#   tools/day_compare.sh record OUT_DIR [SOURCE_DIR] [DURATION]
#       builds the simulator of SOURCE_DIR (default: this tree) in
#       SOURCE_DIR/build/day-record with the build stamp fixed, and records
#       DURATION (default 1d) of the default world in OUT_DIR: every line
#       (--record), the pins (pins.vcd), the console (stdout.txt, stderr.txt)
#       and the flash image at the end (flash.img). DAY_BUILD_DIR=DIR builds
#       in DIR instead (two records at once from one tree).
#   tools/day_compare.sh compare A_DIR B_DIR
#       compares two records file by file, a compressed one (uart1.log.gz)
#       by its text; exits 1 when any file differs and names the first
#       differing line of each.
#   tools/day_compare.sh REV [DURATION]
#       records REV (a git worktree of it next to this tree's build) and this
#       tree, then compares them.
#
# The firmware's build stamp (__DATE__ and __TIME__) is in the bytes it sends
# and stores; both builds take it from SOURCE_DATE_EPOCH, fixed here, so two
# builds of different sources compare byte for byte.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export SOURCE_DATE_EPOCH=1780000000

record() {
  local out=$1 src=${2:-$root} duration=${3:-1d}
  local build=${DAY_BUILD_DIR:-"$src/build/day-record"}
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPORE_TARGET=OFF >/dev/null
  cmake --build "$build" --target spore-sim >/dev/null
  rm -rf "$out"
  mkdir -p "$out"
  local t0 t1
  t0=$(date +%s.%N)
  # Run inside OUT_DIR, so the paths the simulator prints are the same for every record.
  (cd "$out" && "$build/spore-sim" --pace virtual --for "$duration" --record . --flash flash.img \
    </dev/null >stdout.txt 2>stderr.txt)
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" -v d="$out" 'BEGIN { printf "recorded %s in %.1f s\n", d, b - a }'
}

# A record's file by its name without .gz: the path of name or name.gz.
file_of() {
  if [ -f "$1/$2" ]; then echo "$1/$2"; elif [ -f "$1/$2.gz" ]; then echo "$1/$2.gz"; fi
}
# Its text, decompressed when it is compressed.
text_of() { case $1 in *.gz) zcat "$1" ;; *) cat "$1" ;; esac; }

# Files compare by their text: a record written compressed (uart1.log.gz,
# pins.vcd.gz) compares with one written plain.
compare() {
  local a=$1 b=$2 differ=0 f name fa fb
  local names
  names=$( (cd "$a" && find . -type f; cd "$b" && find . -type f) | sed 's/\.gz$//' | sort -u)
  for f in $names; do
    name=${f#./}
    fa=$(file_of "$a" "$name")
    fb=$(file_of "$b" "$name")
    if [ -z "$fa" ] || [ -z "$fb" ]; then
      printf '%-16s only in %s\n' "$name" "$([ -n "$fa" ] && echo "$a" || echo "$b")"
      differ=1
    elif cmp -s <(text_of "$fa") <(text_of "$fb"); then
      printf '%-16s identical (%s bytes)\n' "$name" "$(text_of "$fa" | wc -c)"
    else
      local line
      line=$(cmp <(text_of "$fa") <(text_of "$fb") 2>&1 | sed -n 's/.* line \([0-9]*\).*/\1/p' || true)
      printf '%-16s DIFFERS from line %s\n' "$name" "${line:-?}"
      if [ -n "$line" ]; then
        printf '  < %s\n  > %s\n' "$(text_of "$fa" | sed -n "${line}{p;q}" | cut -c1-160)" \
          "$(text_of "$fb" | sed -n "${line}{p;q}" | cut -c1-160)"
      fi
      differ=1
    fi
  done
  return $differ
}

case ${1:-} in
  record) shift; record "$@" ;;
  compare) shift; compare "$@" ;;
  ""|-h|--help) sed -n '2,21p' "$0"; exit 2 ;;
  *)
    # The revision as this tree names it ("HEAD" in the base's worktree
    # would be the worktree's own checkout).
    rev=$(git -C "$root" rev-parse --verify "$1^{commit}") duration=${2:-1d}
    base="$root/build/day-compare-base"
    if [ ! -d "$base/src" ]; then
      mkdir -p "$base"
      git -C "$root" worktree add --detach "$base/src" "$rev" >/dev/null
    else
      git -C "$base/src" checkout -q --detach "$rev"
    fi
    record "$base/record" "$base/src" "$duration"
    record "$root/build/day-compare-record" "$root" "$duration"
    compare "$base/record" "$root/build/day-compare-record"
    ;;
esac
