#!/usr/bin/env bash
# Builds everything and runs every test: unit, script, end-to-end and the
# Debian package's. In CI (or with DRAV_SANITIZE_RUN=1) the unit tests run
# again in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/deps.sh" --tests
werror=OFF
[ -n "${CI:-}" ] && werror=ON
build=${DRAV_BUILD_DIR:-$root/build}
DRAV_BUILD_DIR=$build bash "$root/tools/build.sh" -DDRAV_WERROR=$werror -DDRAV_SANITIZE=OFF -DDRAV_TESTS=ON -DDRAV_BENCH=ON
(cd "$build" && ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@")

if [ -n "${CI:-}" ] || [ -n "${DRAV_SANITIZE_RUN:-}" ]; then
  sanitized=${build}-sanitize
  DRAV_BUILD_DIR=$sanitized bash "$root/tools/build.sh" -DDRAV_WERROR=$werror -DDRAV_SANITIZE=ON -DDRAV_BENCH=OFF
  # Qt and its web engine keep what they allocate until exit: leaks are not reported.
  (cd "$sanitized" && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --output-on-failure --no-tests=error -j "$(nproc)" -E 'e2e|_script$|url_matches_node|^package_')
fi
