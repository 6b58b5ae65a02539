#!/usr/bin/env bash
# Installs what sorvi needs, builds it and starts build/sorvi with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target sorvi
exec ./build/sorvi "$@"
