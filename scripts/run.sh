#!/usr/bin/env bash
# Installs what sorvi needs, builds the program (build-program/, no tests) and starts it with the
# given arguments. Everything but the program itself writes to standard error, so that
# `scripts/run.sh mcp` keeps standard output for the agent protocol.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
cmake --preset program >&2
cmake --build --preset program -j "$(nproc)" >&2
exec ./build-program/sorvi "$@"
