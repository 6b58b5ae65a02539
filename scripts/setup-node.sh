#!/usr/bin/env bash
# Installs the npm packages that the tests drive the program with (the MCP client SDK), once.
set -euo pipefail
dir="$(dirname "$0")/../tests/node"
[ -f "$dir/package.json" ] || exit 0
cd "$dir"
if [ ! -d node_modules ] || [ package.json -nt node_modules ] || [ package-lock.json -nt node_modules ]; then
  if [ -f package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  else
    npm install --no-audit --no-fund --loglevel=error
  fi
  touch node_modules
fi
