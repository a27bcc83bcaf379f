#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for a while:
#   bash tools/fuzz.sh [seconds per target]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out=${DRAV_FUZZ_DIR:-$root/build-fuzz}
# clang 19 or later: older clang cannot use libstdc++'s std::expected, which the capture
# options reader returns. Fuzzing alone needs it, so it is installed here, not by deps.sh.
if ! command -v clang++-19 >/dev/null; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev >/dev/null
fi
cxx=clang++-19
mkdir -p "$out"
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -I"$root/src" $(pkg-config --cflags icu-uc))
$cxx "${flags[@]}" "$root/fuzz/url_fuzz.cpp" "$root"/src/url/{url,host,percent}.cpp \
  $(pkg-config --libs icu-uc) -o "$out/url_fuzz"
# The settings code links the values fixed at build time; any will do here.
$cxx "${flags[@]}" -DDRAV_DEFAULT_SERVER='"https://chat.drav.example"' \
  -DDRAV_UPDATE_FEED='"https://chat.drav.example/desktop/"' "$root/fuzz/settings_fuzz.cpp" \
  "$root/src/lib/config.cpp" "$root/src/lib/build_settings.cpp" -o "$out/settings_fuzz"
$cxx "${flags[@]}" "$root/fuzz/feed_fuzz.cpp" "$root/src/updater/feed.cpp" "$root/src/lib/text.cpp" \
  "$root/src/url/percent.cpp" -o "$out/feed_fuzz"
$cxx "${flags[@]}" "$root/fuzz/capture_fuzz.cpp" "$root/src/capture/start_options.cpp" -o "$out/capture_fuzz"
# The channel socket's handshake and frames; the key's hash and base64 are Qt's.
$cxx "${flags[@]}" -fPIC $(pkg-config --cflags Qt6Core) "$root/fuzz/websocket_fuzz.cpp" \
  "$root/src/platform/linux/websocket_protocol.cpp" $(pkg-config --libs Qt6Core) -o "$out/websocket_fuzz"
targets=(${DRAV_FUZZ_TARGETS:-url_fuzz settings_fuzz feed_fuzz capture_fuzz websocket_fuzz})
for target in "${targets[@]}"; do
  # A request head is read up to 8 KiB: longer inputs reach its bound and the frames after it.
  extra=(-max_len=512)
  [ "$target" = websocket_fuzz ] && extra=(-max_len=12288 -dict="$root/fuzz/websocket.dict")
  mkdir -p "$out/corpus-$target"
  "$out/$target" -max_total_time="$seconds" "${extra[@]}" -artifact_prefix="$out/" "$out/corpus-$target"
done
