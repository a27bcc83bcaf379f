#!/usr/bin/env bash
# Installs what the benchmarks use beside the project's own packages: ffmpeg, the yardstick of
# the video frame benchmark, and the QML modules of the Qt Quick start-up yardstick. Only
# missing packages are installed.
set -euo pipefail
bash "$(dirname "$0")/../tools/deps.sh" --tests ffmpeg \
  qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtqml-workerscript qml6-module-qtwebengine \
  qml6-module-qtwebchannel
