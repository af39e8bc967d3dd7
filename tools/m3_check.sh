#!/usr/bin/env bash
# Compiles the firmware folders and the platform headers for the Cortex-M3
# (no exceptions, no RTTI, warnings are errors) and prints each object's code
# and data sizes. Needs gcc-arm-none-eabi and libnewlib-arm-none-eabi.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$root/build/m3"}
generated=${2:-"$root/build/default/generated"}
cxx=${ARM_CXX:-arm-none-eabi-g++}
size=${ARM_SIZE:-arm-none-eabi-size}
[ -f "$generated/build_settings.h" ] || { echo "m3_check: $generated/build_settings.h missing (configure the host build first)" >&2; exit 1; }
command -v "$cxx" >/dev/null || { echo "m3_check: $cxx not found (install gcc-arm-none-eabi libnewlib-arm-none-eabi)" >&2; exit 1; }
cjson=$(dirname "$(find /usr/include -name cJSON.h -print -quit)")
flags=(-mcpu=cortex-m3 -mthumb -std=c++20 -Os -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections
       -Wall -Wextra -Werror -I"$generated" -I"$cjson")
mkdir -p "$out"
# Every platform header on its own, so each one stands alone.
for h in "$root"/platform/include/*.h; do
  printf '#include "%s"\n' "$(basename "$h")" > "$out/header_$(basename "$h" .h).cpp"
done
objs=()
for src in "$out"/header_*.cpp; do
  obj="$out/$(basename "$src" .cpp).o"
  "$cxx" "${flags[@]}" -I"$root/platform/include" -c "$src" -o "$obj"
  objs+=("$obj")
done
# The firmware's sources, each with the include folders of its layer
# (cmake/firmware.cmake).
while IFS=';' read -r src includes; do
  [ -n "$src" ] || continue
  inc=()
  IFS=';' read -ra dirs <<<"$includes"
  for d in "${dirs[@]}"; do inc+=(-I"$d"); done
  rel=${src#"$root"/}
  obj="$out/$(echo "${rel%.cpp}" | tr / _).o"
  "$cxx" "${flags[@]}" "${inc[@]}" -c "$src" -o "$obj"
  objs+=("$obj")
done < <(cmake -DROOT="$root" -P "$root/cmake/firmware_list.cmake" 2>&1)
echo "Cortex-M3 objects (bytes):"
"$size" -t "${objs[@]}" | sed "s|$out/||"
