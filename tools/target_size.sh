#!/usr/bin/env bash
# Prints what a Cortex-M3 image takes of the instrument's budgets: flash
# (code, constants and the initial data, of the 0x4E000 bytes of the
# application partition) and RAM (data, main stack, zero-initialised data and
# the kernel heap that gets the rest of the 128 KiB).
set -euo pipefail
elf=$1
nm=${ARM_NM:-arm-none-eabi-nm}
sym() {
  local v
  v=$("$nm" "$elf" | awk -v s="$1" '$3 == s { print $1; exit }')
  [ -n "$v" ] || { echo "target_size: $1 not in $elf" >&2; exit 1; }
  echo $((16#$v))
}
# The image starts with its vector table, wherever it is linked.
flash=$(( $(sym __flash_used) - $(sym g_vectors) )); data=$(( $(sym __data_end) - $(sym __data_start) ))
stack=$(( $(sym __main_stack_top) - $(sym __main_stack_bottom) ))
bss=$(( $(sym __bss_end) - $(sym __bss_start) ))
heap=$(( $(sym __heap_end) - $(sym __heap_start) ))
ram=$(( 128 * 1024 ))
printf '%s:\n' "$(basename "$elf")"
printf '  flash %7d of %7d bytes (%d%%): code and constants %d, initial data %d\n' \
  "$flash" $((0x4E000)) $(( flash * 100 / 0x4E000 )) $(( flash - data )) "$data"
printf '  RAM   %7d of %7d bytes static (%d%%): data %d, main stack %d, zeroed %d; kernel heap %d\n' \
  $(( ram - heap )) "$ram" $(( (ram - heap) * 100 / ram )) "$data" "$stack" "$bss" "$heap"
