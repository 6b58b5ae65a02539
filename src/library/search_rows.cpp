// The search rows' places. Every search row the store writes takes the rowid of the reference it
// names, so a search can go from the full-text table to the references by rowid instead of through
// the row's unindexed id text. A library written otherwise (by an older program, by hand, or one whose
// rowids a VACUUM renumbered) is moved back into place by the read-write open; until a handle has
// checked that the rows are in place, its searches and writes go by id.
#include <algorithm>
#include <chrono>

#include "library/internal.h"
#include "library/sqlite.h"
#include "library/store.h"

namespace library::store {

namespace {

constexpr const char* SEARCH_COLUMNS = "id, title, description, notes, categories, tags, author, source";

// The values of one reference's search row, selected from refs; ? is the reference id.
constexpr const char* SEARCH_VALUES =
    "id, title, description, notes,\n"
    "                (SELECT coalesce(group_concat(value, ' '), '') FROM json_each(categories)), "
    "(SELECT coalesce(group_concat(value, ' '), '') FROM json_each(tags)),\n"
    "                author_name || ' ' || author_handle, source_site || ' ' || source_url FROM refs WHERE id = ?";

// True when every search row has a reference at its rowid whose id is the row's id. Then the
// references a match names by id are exactly those at the matched rowids. The first form reads
// the full-text table's own content table (its first column is "id"), which is faster than going
// through the table; the second is for a search table that has no such content table.
constexpr const char* ALIGNED_CONTENT =
    "SELECT NOT EXISTS (SELECT 1 FROM refs_fts_content c LEFT JOIN refs r ON r.rowid = c.id "
    "WHERE coalesce(r.id = c.c0, 0) = 0)";
constexpr const char* ALIGNED =
    "SELECT NOT EXISTS (SELECT 1 FROM refs_fts f WHERE NOT EXISTS "
    "(SELECT 1 FROM refs r WHERE r.rowid = f.rowid AND r.id = f.id))";

// Each search row's rowid with the rowid of the reference it names by id, by search rowid.
constexpr const char* PLACES_CONTENT =
    "SELECT c.id, r.rowid FROM refs_fts_content c JOIN refs r ON r.id = c.c0 ORDER BY c.id";
constexpr const char* PLACES = "SELECT f.rowid, r.rowid FROM refs_fts f JOIN refs r ON r.id = f.id ORDER BY f.rowid";

using Places = SearchPlaces;

sql::Result<Places> search_places(sqlite3* db, const char* q) {
  auto st = sql::Statement::prepare(db, q);
  if (!st) return util::fail(st.error());
  Places places;
  auto& pairs = places.sparse;
  for (;;) {
    auto row = st->step();
    if (!row) return util::fail(row.error());
    if (!*row) break;
    pairs.emplace_back(sqlite3_column_int64(st->get(), 0), sqlite3_column_int64(st->get(), 1));
  }
  // Search rowids handed out in turn are close together: a look-up by index then.
  if (pairs.empty()) return places;
  const auto range = static_cast<std::uint64_t>(pairs.back().first) - static_cast<std::uint64_t>(pairs.front().first);
  if (range > 4 * pairs.size() + 1024) return places;
  places.low = pairs.front().first;
  places.dense.assign(range + 1, Places::NONE);
  for (const auto& [at, ref] : pairs) places.dense[static_cast<std::uint64_t>(at) - static_cast<std::uint64_t>(places.low)] = ref;
  pairs = {};
  return places;
}

// For statements that always give a row (counts, EXISTS, pragmas).
sql::Result<std::int64_t> one_integer(sqlite3* db, const char* q, const std::vector<sql::Value>& params = {}) {
  auto n = sql::integer(db, q, params);
  if (!n) return util::fail(n.error());
  if (!*n) return util::fail(std::string("no row"));
  return **n;
}

sql::Result<std::optional<std::int64_t>> rowid_of(sqlite3* db, std::string_view id) {
  return sql::integer(db, "SELECT rowid FROM refs WHERE id = ?", {std::string(id)});
}

sql::Result<std::int64_t> data_version(sqlite3* db) { return one_integer(db, "PRAGMA data_version"); }

std::int64_t own_changes(sqlite3* db) { return sqlite3_total_changes64(db); }

}  // namespace

util::Result<void, std::string> index(sqlite3* c, std::string_view id) {
  if (auto r = sql::run(c, "DELETE FROM refs_fts WHERE id = ?", {std::string(id)}); !r) return r;
  auto found = rowid_of(c, id);
  if (!found) return util::fail(found.error());
  const auto& rowid = *found;
  if (!rowid) return {};
  // The reference's rowid when it is free; otherwise the table picks one, as it always did.
  auto taken = one_integer(c, "SELECT count(*) FROM refs_fts WHERE rowid = ?", {*rowid});
  if (!taken) return util::fail(taken.error());
  return sql::run(c,
                  std::string("INSERT INTO refs_fts (rowid, ") + SEARCH_COLUMNS + ")\n            SELECT ?, " +
                      SEARCH_VALUES,
                  {*taken == 0 ? sql::Value(*rowid) : sql::Value(nullptr), std::string(id)});
}

Result<bool> Library::search_rows_aligned() {
  auto a = alignment(/*force=*/true);
  if (!a) return tl::unexpected(a.error());
  return a->aligned;
}

Result<Library::Alignment> Library::alignment(bool force) {
  // The version is read before the check: a commit landing in between makes the next call check again.
  auto version = data_version(m_db);
  if (!version) return db_fail(version.error());
  if (m_search.data_version == *version && m_search.changes == own_changes(m_db)) {
    return Alignment{m_search.aligned, *version, true};
  }
  // Another connection wrote (for the agent: the app saved). Searching by id costs what it did
  // before; checking costs a scan of the search table. Check once the searches by id since the
  // change have cost as much as the last check did, so a library saved to between every search
  // never pays for checks, and one searched many times pays for one.
  if (!force && m_check_ms >= 0 && m_unchecked_ms < m_check_ms) return Alignment{false, *version, false};
  const auto started = std::chrono::steady_clock::now();
  auto aligned = one_integer(m_db, ALIGNED_CONTENT);
  if (!aligned) aligned = one_integer(m_db, ALIGNED);
  // A library whose search table cannot be read this way is searched as it always was; that
  // search reports the failure.
  const bool unreadable = !aligned;
  m_search = SearchRows{*version, own_changes(m_db), aligned && *aligned == 1, {}, unreadable, unreadable};
  m_check_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  m_unchecked_ms = 0;
  return Alignment{m_search.aligned, *version, true};
}

Result<bool> Library::reindex(std::string_view id, std::optional<std::int64_t> gone, const Alignment& before) {
  // The caller holds the write lock now: no other connection can commit until it does.
  auto version = data_version(m_db);
  if (!version) return db_fail(version.error());
  if (!before.aligned || *version != before.data_version) {
    if (auto r = index(m_db, id); !r) return db_fail(r.error());
    return false;
  }
  std::optional<std::int64_t> rowid = gone;
  if (!rowid) {
    auto found = rowid_of(m_db, id);
    if (!found) return db_fail(found.error());
    rowid = *found;
  }
  if (!rowid) return true;  // no reference, and so no search row at any rowid
  if (auto r = sql::run(m_db, "DELETE FROM refs_fts WHERE rowid = ?", {*rowid}); !r) return db_fail(r.error());
  if (!gone) {
    if (auto r = sql::run(m_db,
                     std::string("INSERT INTO refs_fts (rowid, ") + SEARCH_COLUMNS + ")\n            SELECT rowid, " +
                         SEARCH_VALUES,
                     {std::string(id)});
        !r) {
      return db_fail(r.error());
    }
  }
  return true;
}

std::int64_t SearchPlaces::of(std::int64_t search_rowid) const {
  if (!dense.empty()) {
    const auto at = static_cast<std::uint64_t>(search_rowid) - static_cast<std::uint64_t>(low);
    return at < dense.size() ? dense[at] : NONE;
  }
  auto it = std::ranges::lower_bound(sparse, search_rowid, {}, &std::pair<std::int64_t, std::int64_t>::first);
  return it != sparse.end() && it->first == search_rowid ? it->second : NONE;
}

Result<Library::Matches> Library::matches(const std::string& fts) {
  auto a = alignment();
  if (!a) return tl::unexpected(a.error());
  Matches found;
  found.unchecked = !a->known;
  if (!a->known) return found;
  if (!a->aligned && !m_search.mapped) {
    // Out of place (a read-only handle cannot move the rows): each search row's reference, read
    // once for this data version instead of a join by id text at every search. It counts as part
    // of the check, which a library changed between every search then never pays for.
    const auto started = std::chrono::steady_clock::now();
    auto places = search_places(m_db, PLACES_CONTENT);
    if (!places) places = search_places(m_db, PLACES);
    m_search.mapped = true;
    if (places) m_search.places = std::move(*places);
    m_search.by_id = !places;
    m_check_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  }
  if (!a->aligned && m_search.by_id) return found;
  auto st = sql::Statement::prepare(m_db, "SELECT rowid FROM refs_fts WHERE refs_fts MATCH ?");
  if (!st) return db_fail(st.error());
  if (auto r = st->bind(1, fts); !r) return db_fail(r.error());
  std::vector<std::int64_t> rowids;
  for (;;) {
    auto row = st->step();
    if (!row) return db_fail(row.error());
    if (!*row) break;
    rowids.push_back(sqlite3_column_int64(st->get(), 0));
  }
  if (!a->aligned) {
    // Search rows naming no reference match nothing; two naming one reference give it twice.
    std::size_t n = 0;
    for (auto rowid : rowids) {
      if (auto ref = m_search.places.of(rowid); ref != Places::NONE) rowids[n++] = ref;
    }
    rowids.resize(n);
  }
  found.rowids = std::move(rowids);
  return found;
}

void Library::kept_aligned(const Alignment& before, bool by_rowid) {
  if (by_rowid) m_search = SearchRows{before.data_version, own_changes(m_db), true};
}

void Library::kept_unless_others_wrote(const Alignment& before) {
  auto version = data_version(m_db);
  if (before.aligned && version && *version == before.data_version) {
    m_search = SearchRows{*version, own_changes(m_db), true};
  }
}

void Library::align_search_rows() {
  auto a = alignment(/*force=*/true);
  if (!a || a->aligned) return;
  // Two search rows naming one reference cannot share its rowid: such a library keeps being searched
  // by id.
  auto doubled = one_integer(m_db, "SELECT EXISTS (SELECT 1 FROM refs_fts GROUP BY id HAVING count(*) > 1)");
  if (!doubled || *doubled != 0) return;
  {
    auto tx = sql::Transaction::begin(m_db);
    if (!tx) return;
    const std::string cols = SEARCH_COLUMNS;
    // The misplaced rows with their contents as stored, so every search finds what it found before.
    const bool moved =
        sql::exec(m_db,
                  "CREATE TEMP TABLE sorvi_misplaced AS SELECT f.rowid AS at_rowid, r.rowid AS to_rowid, f.id AS id,"
                  " f.title AS title, f.description AS description, f.notes AS notes, f.categories AS categories,"
                  " f.tags AS tags, f.author AS author, f.source AS source"
                  " FROM refs_fts f LEFT JOIN refs r ON r.id = f.id WHERE r.rowid IS NOT f.rowid") &&
        sql::exec(m_db, "DELETE FROM refs_fts WHERE rowid IN (SELECT at_rowid FROM temp.sorvi_misplaced)") &&
        sql::run(m_db, "INSERT INTO refs_fts (rowid, " + cols + ") SELECT to_rowid, " + cols +
                           " FROM temp.sorvi_misplaced WHERE to_rowid IS NOT NULL") &&
        sql::exec(m_db, "DROP TABLE temp.sorvi_misplaced");
    if (!moved || !tx->commit()) return;  // rolled back: searched by id until the next open
  }
  (void)alignment(/*force=*/true);
}

}  // namespace library::store
