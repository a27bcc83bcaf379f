#!/usr/bin/env bash
# Installs the Debian packages the shell needs. Only missing packages are
# installed; a machine that has them all is left alone.
#   tools/deps.sh              what building and running need (tools/run.sh)
#   tools/deps.sh --headless   and what running without a display needs
#   tools/deps.sh --tests      and what the tests and benchmarks need (tools/test.sh)
#   tools/deps.sh --list ...   prints the packages it would see to, one a line, and installs nothing
# Further arguments are packages installed beside them (bench/deps.sh's yardsticks).
set -euo pipefail

# Building and running the shell, and packaging it (cpack -G DEB).
build_and_run=(
  build-essential cmake pkg-config ninja-build
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libglib2.0-dev
  nlohmann-json3-dev libicu-dev libpng-dev
  libcurl4-openssl-dev libbrotli-dev brotli gperf
  libjpeg62-turbo-dev libxext-dev libxcomposite-dev libxfixes-dev libxrandr-dev libxdamage-dev
  libxcb-shm0-dev libxcb-composite0-dev libxcb-xfixes0-dev libxcb-randr0-dev libxcb-damage0-dev
  libxcb-res0-dev libxcb-xinput-dev libxcb-util-dev libx11-xcb-dev libxi-dev
  libpulse-dev
  libxcb-xkb-dev  # push-to-talk: the number row's keys by their XKB names
  libpipewire-0.3-dev  # screen sharing on Wayland: the portal's PipeWire stream
  file  # cpack's dpkg-shlibdeps step finds the package's programs with it
)

# Starting the shell without a display: tools/run.sh's Xvfb and screenshot.
headless=(
  xvfb xdotool imagemagick
)

# The tests and benchmarks: their libraries, X servers, window managers,
# panels, sound and notification daemons, and tools. One line per addition.
tests=(
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-websockets-dev  # the channel benchmark's yardstick only (bench/)
  libturbojpeg0-dev  # decoding the frames the tests and benchmarks check
  libssl-dev libswscale-dev libxcb-xtest0-dev libxtst-dev libxres-dev
  xauth x11-utils x11-xserver-utils wmctrl openbox xfce4-panel xclip
  x11-xkb-utils  # setxkbmap, for push-to-talk under other layouts
  openssl  # a self-signed certificate for a server whose certificate is refused
  i3-wm  # a tiling window manager, which minimises nothing
  sway xwayland xdg-desktop-portal xdg-desktop-portal-wlr libwayland-dev wayland-protocols  # the Wayland session test
  dbus dbus-x11 python3-dbus python3-gi pulseaudio pulseaudio-utils dunst iproute2
  nodejs python3
  desktop-file-utils appstream  # validators of the installed desktop entry and AppStream file
  pipewire pipewire-bin pipewire-pulse wireplumber  # audio capture tests on PipeWire, and the Wayland session test
  passwd util-linux  # the channel flood test: useradd for a second local user, setpriv to run as it
)

packages=("${build_and_run[@]}")
extra=()
list=""
for arg in "$@"; do
  case $arg in
    --headless) packages+=("${headless[@]}") ;;
    --tests) packages+=("${headless[@]}" "${tests[@]}") ;;
    --list) list=1 ;;
    *) extra+=("$arg") ;;
  esac
done
packages+=(${extra[@]+"${extra[@]}"})
if [ -n "$list" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
