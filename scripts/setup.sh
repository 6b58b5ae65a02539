#!/usr/bin/env bash
# Installs every Debian package that building, testing and running sorvi need.
# Idempotent: packages already present are skipped. Run as root (or with sudo available).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev sqlite3
  nlohmann-json3-dev libexpected-dev
  libcurl4-openssl-dev libsodium-dev libpng-dev libzip-dev libidn2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxrandr-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus-x11 x11-apps imagemagick curl ca-certificates
  nodejs npm python3
  libicu-dev
  libssl-dev
  gstreamer1.0-plugins-good
  gstreamer1.0-libav
  ffmpeg
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# node/npm may come from outside Debian's packages on some machines; accept a working pair.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs/}"); missing=("${missing[@]/npm/}")
fi
filtered=()
for p in "${missing[@]}"; do [ -n "$p" ] && filtered+=("$p"); done

if [ ${#filtered[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${filtered[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${filtered[@]}" >/dev/null
