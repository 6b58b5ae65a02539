#!/usr/bin/env bash
# Installs what the tests and benchmarks need beside the build's packages (setup.sh): the test and
# benchmark libraries, the X server the real window runs in, the tools the tests make files and
# screenshots with, and Node.js for the MCP client SDK. Idempotent.
set -euo pipefail
cd "$(dirname "$0")"

bash ./setup.sh

PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus-x11 libxtst-dev
  dbus-daemon python3-gi
  imagemagick ffmpeg curl libssl-dev sqlite3
  desktop-file-utils
  # the package's checks: Debian's package checker, the AppStream validator, the manual page viewer
  lintian appstream man-db
  # the https e2e test: its throwaway authority is added to the TLS library's trust list
  libgnutls28-dev
  # the sway e2e test: a real headless wlroots session with its screenshot portal, and its input
  sway xdg-desktop-portal xdg-desktop-portal-wlr pipewire wireplumber grim wtype
  libwayland-dev wayland-protocols libwayland-bin
  # the compressed bodies of the fetcher's memory test
  zlib1g-dev
)
# Node.js may come from outside Debian's packages on some machines; a working pair is enough.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi
bash ./apt-install.sh "${PACKAGES[@]}"
bash ./setup-node.sh

# sway runs headless only as an unprivileged user: the Wayland tests use this one when run as root.
if [ "$(id -u)" -eq 0 ] && ! id -u sorvi-test >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin sorvi-test
fi
