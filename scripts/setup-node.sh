#!/usr/bin/env bash
# Installs the npm packages that the tests drive the program with (the MCP client SDK), once.
set -euo pipefail
cd "$(dirname "$0")/../tests/node"
if [ -f package.json ] && { [ ! -d node_modules ] || [ package.json -nt node_modules ]; }; then
  npm install --no-audit --no-fund --loglevel=error
  touch node_modules
fi
