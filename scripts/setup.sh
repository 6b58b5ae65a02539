#!/usr/bin/env bash
# Installs the Debian packages that building and running sorvi need. Idempotent.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  # the build
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev libicu-dev nlohmann-json3-dev libexpected-dev
  libcurl4-openssl-dev libc-ares-dev libssl-dev libsodium-dev libpng-dev libzip-dev libidn2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxrandr-dev libxext-dev
  libwayland-dev wayland-protocols libwayland-bin
  # the program: certificates for https, GLib's TLS module (the media endpoint), video playback in
  # the webview, the system's opener
  ca-certificates glib-networking gstreamer1.0-plugins-good gstreamer1.0-libav xdg-utils
  # the Debian package (CPack computes its Depends with dpkg-shlibdeps)
  dpkg-dev
)
bash ./apt-install.sh "${PACKAGES[@]}"
