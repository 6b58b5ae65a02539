#!/usr/bin/env bash
# Side by side: 1000 sequential search_refs calls on a library of 10,000 references against the
# agent server, and 1000 calls of a trivial tool on a minimal SDK server, both from the same client.
#   bench/library/mcp_bench.sh SEED SERVER [ARGS...]     (SEED: mcp_seed; SERVER ARGS: "sorvi mcp")
# The library is kept in $SORVI_BENCH_HOME (default: a folder under /tmp) so later runs reuse it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
seed="$1"; shift
calls="${SORVI_BENCH_CALLS:-1000}"
refs="${SORVI_BENCH_REFS:-10000}"
home="${SORVI_BENCH_HOME:-/tmp/sorvi-mcp-bench-$refs}"

if [ ! -f "$home/.sorvi/library.db" ]; then
  echo "writing $refs references to $home/.sorvi ..." >&2
  rm -rf "$home"
  "$seed" "$home/.sorvi" --refs "$refs"
fi

echo "sorvi mcp, search_refs (\"hover card\", $refs refs):"
node "$here/mcp_bench.mjs" "$calls" search_refs '{"query":"hover card"}' "$home" -- "$@"
echo "sorvi mcp, search_refs (no query, newest 12):"
node "$here/mcp_bench.mjs" "$calls" search_refs '{}' "$home" -- "$@"
echo "SDK baseline server, trivial tool:"
node "$here/mcp_bench.mjs" "$calls" echo '{}' "$home" -- node "$here/mcp_baseline_server.mjs"
