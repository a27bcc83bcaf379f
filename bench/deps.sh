#!/usr/bin/env bash
# Installs what the benchmarks use beside the project's own packages: ffmpeg, the yardstick of
# the video frame benchmark. Only missing packages are installed.
set -euo pipefail
bash "$(dirname "$0")/../tools/deps.sh" --tests ffmpeg
