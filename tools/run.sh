#!/usr/bin/env bash
# Builds the shell (without its tests and benchmarks) and starts it. Without
# a display it runs under Xvfb and writes a screenshot of the window,
# printing where. It installs only what that needs: tools/test.sh installs
# the tests' daemons.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${DISPLAY:-}" ]; then bash "$root/tools/deps.sh"; else bash "$root/tools/deps.sh" --headless; fi
bash "$root/tools/build.sh" -DDRAV_TESTS=OFF -DDRAV_BENCH=OFF
shell="${DRAV_BUILD_DIR:-$root/build}/drav_desktop"

if [ -n "${DISPLAY:-}" ]; then
  exec "$shell" "$@"
fi

work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")" NO_AT_BRIDGE=1
"$shell" "$@" &
shell_pid=$!
trap 'kill $shell_pid $xvfb 2>/dev/null || true' EXIT INT TERM
for _ in $(seq 100); do
  timeout 2 xdotool search --onlyvisible --name '^DRAV$' >/dev/null 2>&1 && break
  sleep 0.1
done
sleep 2  # let the first page paint
shot="$work/drav-window.png"
import -window root "$shot"
echo "The shell runs on display $DISPLAY; a screenshot of its window: $shot"
echo "Press Ctrl-C to stop it."
wait $shell_pid
