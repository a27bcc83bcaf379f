#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the shell need.
# Only missing packages are installed; a machine that has them all is left alone.
# Packages given as arguments are installed beside them (bench/deps.sh's yardsticks).
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libglib2.0-dev
  qt6-websockets-dev  # the channel benchmark's yardstick only (bench/)
  nlohmann-json3-dev libicu-dev libssl-dev libpng-dev
  libcurl4-openssl-dev libbrotli-dev brotli gperf
  libgtest-dev libgmock-dev libbenchmark-dev
  libturbojpeg0-dev libxext-dev libxcomposite-dev libxfixes-dev libxrandr-dev libxdamage-dev libswscale-dev
  libxcb-shm0-dev libxcb-composite0-dev libxcb-xfixes0-dev libxcb-randr0-dev libxcb-damage0-dev
  libxcb-res0-dev libxcb-xinput-dev libxcb-xtest0-dev libxcb-util-dev libx11-xcb-dev libxi-dev libxtst-dev libxres-dev
  libpulse-dev
  xvfb xauth x11-utils x11-xserver-utils xdotool wmctrl openbox xfce4-panel imagemagick xclip
  dbus dbus-x11 python3-dbus python3-gi pulseaudio pulseaudio-utils dunst iproute2
  nodejs python3
  passwd util-linux  # the channel flood test: useradd for a second local user, setpriv to run as it
  "$@"
)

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
