#!/usr/bin/env bash
# The video side of capture sessions on Xvfb screens showing a desktop-like picture:
#   1. CPU time per 1920x1080 frame (grab, scale into the 1080 box, JPEG at quality 88) of
#      video_stream_bench against ffmpeg's x11grab with its mjpeg encoder at the same size and
#      a quality of about the same bytes a frame, the two in turn, ROUNDS times, ratio per round;
#      then the same for a 2560x1440 screen scaled to 1920x1080 (ffmpeg with its bilinear scale
#      filter);
#   2. a screen repainted at 60 Hz streamed at 60 frames a second: 1920x1080 with the box of
#      1080, and 3840x2160 into the same box;
#   3. a still screen: frames put and CPU;
#   4. one session against four of the same screen and settings, while the screen is painted at
#      60 Hz, in turn ROUNDS times: the CPU of four over the CPU of one.
# usage: bench/video_bench.sh BUILD_DIR [ROUNDS]       (ffmpeg: bench/deps.sh)
set -euo pipefail
build=${1:?build folder}
rounds=${2:-5}
bench=$build/bench/video_stream_bench
frames=300
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

screen() {  # display number, size: an Xvfb showing the picture on its root window
  Xvfb ":$1" -screen 0 "$2x24" -noreset -nolisten tcp >"$work/xvfb$1.log" 2>&1 &
  for _ in $(seq 50); do DISPLAY=":$1" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  convert -size "$2" gradient:'#203040-#a0b0c0' \
    -fill '#e8e8e8' -draw 'rectangle 5%,9% 47%,65%' -fill '#302a28' -draw 'rectangle 52%,7% 94%,93%' \
    -fill black -pointsize 16 -annotate +120+140 "$(yes 'The quick brown fox jumps over the lazy dog 0123456789' | head -30)" \
    -fill white -annotate +1020+120 "$(yes 'int main(int argc, char** argv) { return frames(count); }' | head -45)" \
    "$work/desk$1.png"
  # display leaves the picture on the root and may still exit with 1.
  DISPLAY=":$1" display -window root "$work/desk$1.png" || true
}

cpu() {  # user + system seconds of a command
  /usr/bin/time -f "%U %S" -o "$work/time" "$@" >/dev/null 2>&1
  awk '{ print $1 + $2 }' "$work/time"
}

frame_rounds() {  # display, size, label, ffmpeg's filter arguments...
  local display=$1 size=$2 label=$3
  shift 3
  local ffmpeg_frames=(ffmpeg -nostdin -loglevel error -f x11grab -framerate 1000 -video_size "$size" -i ":$display.0"
    -frames:v "$frames" "$@" -c:v mjpeg -pix_fmt yuvj420p -q:v 3)
  "${ffmpeg_frames[@]}" -y "$work/out.mjpeg"
  echo "$label: bytes a frame: ours $(DISPLAY=":$display" "$bench" frames 30 | sed 's/.*, //'), ffmpeg $(($(stat -c %s "$work/out.mjpeg") / frames / 1024)) KB"
  for round in $(seq "$rounds"); do
    ours=$(DISPLAY=":$display" cpu "$bench" frames "$frames")
    theirs=$(cpu "${ffmpeg_frames[@]}" -f null -)
    awk -v a="$ours" -v b="$theirs" -v n="$frames" -v r="$round" -v l="$label" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
      'BEGIN { printf "%s round %d: %.2f ms CPU a frame, ffmpeg %.2f ms: ratio %.3f, load %s\n", l, r, 1000*a/n, 1000*b/n, a/b, load }'
  done
}

screen 241 1920x1080
export DISPLAY=:241
# -q:v 3 writes about the bytes a frame that quality 88 does here (a little fewer).
frame_rounds 241 1920x1080 1080p
screen 243 2560x1440
frame_rounds 243 2560x1440 "1440p to 1080" -vf scale=1920:1080:flags=bilinear
"$bench" moving 10 60 1080
"$bench" still 10
for round in $(seq "$rounds"); do
  "$bench" paint 14 &
  one=$("$bench" sessions 1 5 | tee /dev/stderr | sed 's/.*CPU \([0-9.]*\)%.*/\1/')
  four=$("$bench" sessions 4 5 | tee /dev/stderr | sed 's/.*CPU \([0-9.]*\)%.*/\1/')
  wait
  awk -v a="$four" -v b="$one" -v r="$round" 'BEGIN { printf "sessions round %d: four %.1f%%, one %.1f%% of a core: ratio %.2f\n", r, a, b, a/b }'
done
screen 242 3840x2160
DISPLAY=:242 "$bench" moving 10 60 1080
