#!/usr/bin/env bash
# Builds everything and runs every test: unit, script and end-to-end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/deps.sh"
werror=OFF
[ -n "${CI:-}" ] && werror=ON
bash "$root/tools/build.sh" -DDRAV_WERROR=$werror
cd "${DRAV_BUILD_DIR:-$root/build}"
ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
