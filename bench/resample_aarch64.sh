#!/usr/bin/env bash
# Builds the resampler and its unit test for aarch64 (so with the NEON kernels) and runs the test
# under qemu's user-mode emulation. A correctness check only: speed under emulation says nothing
# about a real processor. Installs the cross compiler and qemu when they are missing; neither is
# needed to build or test the shell itself.
#
#   bench/resample_aarch64.sh [build folder]     (default: build-aarch64 beside this script's repo)
#   extra arguments after the folder go to the test, e.g. --gtest_filter='*neon*'
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$repo/build-aarch64}"
shift $(($# > 0 ? 1 : 0))

packages=(g++-aarch64-linux-gnu qemu-user libgtest-dev)
missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cxx=aarch64-linux-gnu-g++
flags=(-std=c++23 -O3 -Wall -Wextra -Werror -pthread)
gtest=/usr/src/googletest/googletest
mkdir -p "$out"

# GoogleTest from Debian's sources, once.
if [ ! -f "$out/libgtest.a" ]; then
  "$cxx" -std=c++17 -O2 -pthread -I"$gtest/include" -I"$gtest" -c "$gtest/src/gtest-all.cc" -o "$out/gtest-all.o"
  "$cxx" -std=c++17 -O2 -pthread -I"$gtest/include" -c "$gtest/src/gtest_main.cc" -o "$out/gtest_main.o"
  ar rcs "$out/libgtest.a" "$out/gtest-all.o" "$out/gtest_main.o"
fi

sources=("$repo"/src/capture/resample*.cpp "$repo/tests/capture/resample_test.cpp")
"$cxx" "${flags[@]}" -I"$repo/src" -I"$gtest/include" "${sources[@]}" "$out/libgtest.a" \
  -o "$out/capture_resample_test"
echo "built $out/capture_resample_test for $(file -b "$out/capture_resample_test" | cut -d, -f1-2)"

qemu-aarch64 -L /usr/aarch64-linux-gnu "$out/capture_resample_test" "$@"
