#!/usr/bin/env bash
# Combines the firmware objects into one relocatable object for the host
# build: writable data in fw_data/fw_bss, main() renamed to fw_main, and the
# C calendar functions bound to the board's software clock (fw_time...).
# Fails if writable data escaped the two sections (it would survive resets).
set -euo pipefail
ld=$1; objcopy=$2; script=$3; out=$4; shift 4
tmp="$out.tmp.o"
"$ld" -r -T "$script" -o "$tmp" "$@"
"$objcopy" \
  --redefine-sym main=fw_main \
  --redefine-sym time=fw_time \
  --redefine-sym localtime=fw_localtime \
  --redefine-sym localtime_r=fw_localtime_r \
  --redefine-sym gmtime=fw_gmtime \
  --redefine-sym gmtime_r=fw_gmtime_r \
  --redefine-sym mktime=fw_mktime \
  --redefine-sym difftime=fw_difftime \
  "$tmp" "$out"
rm -f "$tmp"
stray=$(readelf -SW "$out" | sed -n 's/^ *\[ *[0-9]*\] *\([^ ]*\) .*/\1/p' | grep -E '^\.(data|bss|tdata|tbss)' | grep -v '^\.data\.rel\.ro' || true)
if [ -n "$stray" ]; then
  echo "fw_combine: writable firmware data outside fw_data/fw_bss (would survive a reset):" >&2
  echo "$stray" >&2
  rm -f "$out"
  exit 1
fi
