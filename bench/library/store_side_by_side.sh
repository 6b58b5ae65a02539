#!/usr/bin/env bash
# The store's list query on a library of 100,000 references, beside the same SQL run by the sqlite3
# program on the same file. Usage: bench/library/store_side_by_side.sh [build folder]
set -euo pipefail
BUILD=${1:-build}
export SORVI_BENCH_LIBRARY=${SORVI_BENCH_LIBRARY:-${TMPDIR:-/tmp}/sorvi-bench-100k}
DB="$SORVI_BENCH_LIBRARY/library.db"
N=${N:-20}

echo "== store (Library::list_refs: count and page of 50)"
"$BUILD/bench/store_bench" --benchmark_filter='list_refs'   # also generates the library when missing

SELECT="SELECT refs.*, collections.name AS collection_name
  FROM refs LEFT JOIN collections ON collections.id = refs.collection_id"
ORDER="ORDER BY refs.created_at DESC, refs.rowid DESC LIMIT 50 OFFSET 0"
SEARCH="WHERE refs.rowid IN (SELECT rowid FROM refs_fts WHERE refs_fts MATCH '\"hover\"* \"card\"*')"
CATEGORY="WHERE EXISTS (SELECT 1 FROM json_each(refs.categories) WHERE lower(json_each.value) = lower('Scroll'))"
COLLECTION="WHERE refs.collection_id = 'col-07'"

# Mean milliseconds of one run of the statements, over N runs in one sqlite3 session, less the
# session's own start.
time_sql() {
  local sql=$1 script start end base
  script=$(mktemp)
  : > "$script"
  for _ in $(seq "$N"); do printf '%s\n' "$sql" >> "$script"; done
  start=$(date +%s%N); sqlite3 "$DB" < "$script" > /dev/null; end=$(date +%s%N)
  base_start=$(date +%s%N); sqlite3 "$DB" < /dev/null > /dev/null; base_end=$(date +%s%N)
  rm -f "$script"
  awk -v t=$((end - start - (base_end - base_start))) -v n="$N" 'BEGIN { printf "%.2f ms\n", t / n / 1e6 }'
}

echo
echo "== sqlite3 program, same SQL on the same file (mean of $N)"
printf 'search "hover card":  '
time_sql "SELECT count(*) FROM refs $SEARCH; $SELECT $SEARCH $ORDER;"
printf 'category "Scroll":    '
time_sql "SELECT count(*) FROM refs $CATEGORY; $SELECT $CATEGORY $ORDER;"
printf 'collection "col-07":  '
time_sql "SELECT * FROM collections WHERE id = 'col-07'; SELECT count(*) FROM refs $COLLECTION; $SELECT $COLLECTION $ORDER;"
