#!/bin/bash
# Installs what building needs on Debian 12 (run as root or with sudo).
set -euo pipefail
if [ "$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi
$SUDO apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build clang pkg-config git \
  libgtest-dev googletest libsdl2-dev libimgui-dev libstb-dev \
  zlib1g-dev libpng-dev libvorbis-dev libclang-rt-14-dev \
  sdcc zip unzip xvfb xauth xdotool imagemagick zenity >/dev/null
