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
)
# Node.js may come from outside Debian's packages on some machines; a working pair is enough.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi
bash ./apt-install.sh "${PACKAGES[@]}"
bash ./setup-node.sh
