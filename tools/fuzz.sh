#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for a while:
#   bash tools/fuzz.sh [seconds per target]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out=${DRAV_FUZZ_DIR:-$root/build-fuzz}
mkdir -p "$out"
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -I"$root/src" $(pkg-config --cflags icu-uc))
clang++ "${flags[@]}" "$root/fuzz/url_fuzz.cpp" "$root"/src/url/{url,host,percent}.cpp \
  $(pkg-config --libs icu-uc) -o "$out/url_fuzz"
# The settings code links the values fixed at build time; any will do here.
clang++ "${flags[@]}" -DDRAV_DEFAULT_SERVER='"https://chat.drav.example"' \
  -DDRAV_UPDATE_FEED='"https://chat.drav.example/desktop/"' "$root/fuzz/settings_fuzz.cpp" \
  "$root/src/lib/config.cpp" "$root/src/lib/build_settings.cpp" -o "$out/settings_fuzz"
clang++ "${flags[@]}" "$root/fuzz/feed_fuzz.cpp" "$root/src/updater/feed.cpp" "$root/src/lib/text.cpp" \
  "$root/src/url/percent.cpp" -o "$out/feed_fuzz"
targets=(${DRAV_FUZZ_TARGETS:-url_fuzz settings_fuzz feed_fuzz})
for target in "${targets[@]}"; do
  mkdir -p "$out/corpus-$target"
  "$out/$target" -max_total_time="$seconds" -max_len=512 "$out/corpus-$target"
done
