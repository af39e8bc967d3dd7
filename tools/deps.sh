#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ make libgtest-dev libgmock-dev libboost-context-dev libcjson-dev
      gcc-arm-none-eabi libnewlib-arm-none-eabi binutils zlib1g-dev lrzsz libmodbus-dev
      clang libclang-rt-14-dev qemu-system-arm dpkg-dev
      libmosquitto-dev mosquitto)
# The panel: Boost.Beast's headers, and the browser its test drives.
pkgs+=(libboost-dev chromium)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
