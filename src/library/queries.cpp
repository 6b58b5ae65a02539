// The store's read operations.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <variant>

#include "library/categories.h"
#include "library/internal.h"
#include "library/sqlite.h"
#include "library/store.h"
#include "library/unicode.h"

namespace library::store {

namespace fs = std::filesystem;
using util::Json;

namespace {

// A read transaction for the statements of one answer, unless the caller already has one open.
class ReadSnapshot {
 public:
  // A non-zero autocommit state means no transaction is open, so only then does this object start
  // one and keep m_db to end it. A null m_db means there is nothing to end: the caller has its own
  // transaction, or BEGIN failed and the statements run without a common snapshot. A plain BEGIN
  // takes no lock yet; the state that is read gets fixed by the first read after it.
  explicit ReadSnapshot(sqlite3* db) : m_db(sqlite3_get_autocommit(db) ? db : nullptr) {
    if (m_db && !sql::exec(m_db, "BEGIN")) m_db = nullptr;
  }
  // A copy would try to end the same transaction a second time.
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot() {
    // SQLite may have rolled the transaction back itself after an error, and a COMMIT would then
    // fail, hence the second test. Declare the snapshot before the statements it covers, as
    // list_refs does, so that it is destroyed after them.
    if (m_db && !sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* m_db;
};

// The values go to the question marks by position, so params must follow the order in which they
// appear in q.
Result<sql::Statement> prepared(sqlite3* c, std::string_view q, const std::vector<sql::Value>& params) {
  auto st = sql::Statement::prepare(c, q);
  if (!st) return db_fail(st.error());
  if (auto r = st->bind_all(params); !r) return db_fail(r.error());
  return std::move(*st);
}

// Every row of the statement through `convert`, in order.
template <class F>
Result<Json> rows(sql::Statement& st, F convert) {
  // Starting from an array makes an answer without rows [] and not null.
  Json out = Json::array();
  for (;;) {
    auto row = st.step();
    if (!row) return db_fail(row.error());
    if (!*row) return out;
    auto j = convert(st.get());
    // One row that cannot be converted fails the whole list; no partial list is returned.
    if (!j) return db_fail(j.error());
    out.push_back(std::move(*j));
  }
}

// The first row through `convert`; 404 "Not found" when there is none.
template <class F>
Result<Json> first(sql::Statement& st, F convert) {
  // Steps once and leaves further rows unread, which suits the look-ups by id that use it.
  auto row = st.step();
  if (!row) return db_fail(row.error());
  if (!*row) return fail(404, "Not found");
  auto j = convert(st.get());
  if (!j) return db_fail(j.error());
  return std::move(*j);
}

// A set of reference rowids that a statement reads through "sorvi_matched(?, rowid)", bound as a
// pointer: a bit per rowid when their range is small, else a look-up in the sorted list.
// m_rowids holds each once (in the order first given when there are bits).
class RowidSet {
 public:
  static constexpr const char* POINTER_TYPE = "sorvi_rowid_set";

  // From rowids in any order, repeats counted once.
  explicit RowidSet(std::vector<std::int64_t> rowids) : m_rowids(std::move(rowids)) {
    // minmax needs at least one element. With no rowids m_bits stays empty as well, and has() then
    // searches an empty list and answers false.
    if (m_rowids.empty()) return;
    const auto [low, high] = std::ranges::minmax(m_rowids);
    // Rowids may be negative, and a signed difference could overflow. The unsigned one is right
    // for the full range: low -5 and high 3 give 8.
    const auto range = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    // Below 2^27 the bits take at most 2^21 words of 64 bits, which is 16 MiB.
    if (range < (std::uint64_t{1} << 27)) {
      m_low = low;
      m_bits.assign(range / 64 + 1, 0);
      std::size_t n = 0;
      // Repeats are dropped in place: n never passes the element being read, so nothing unread is
      // overwritten. For 7, 5, 7 the low is 5 and the bits are 2, 0 and 2 again, so 7, 5 stay and
      // n ends at 2.
      for (auto r : m_rowids) {
        const auto at = static_cast<std::uint64_t>(r) - static_cast<std::uint64_t>(m_low);
        const auto bit = std::uint64_t{1} << (at % 64);
        if (m_bits[at / 64] & bit) continue;
        m_bits[at / 64] |= bit;
        m_rowids[n++] = r;
      }
      m_rowids.resize(n);
    } else {
      // Both unique below and the binary search in has() rely on this order.
      std::ranges::sort(m_rowids);
      m_rowids.erase(std::unique(m_rowids.begin(), m_rowids.end()), m_rowids.end());
    }
  }

  std::int64_t size() const { return static_cast<std::int64_t>(m_rowids.size()); }

  bool has(std::int64_t rowid) const {
    if (m_bits.empty()) return std::ranges::binary_search(m_rowids, rowid);
    if (rowid < m_low) return false;
    const auto at = static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(m_low);
    // The word index is tested before it is used, so a rowid far above the highest one is simply
    // not in the set. With m_low 5, rowid 70 is at 65: bit 1 of word 1.
    return at / 64 < m_bits.size() && (m_bits[at / 64] >> (at % 64) & 1) != 0;
  }

  // For the statements that go from each match: the rowids as a JSON array.
  std::string json() const {
    // An empty set gives [], from which json_each yields no rows, so the condition matches
    // nothing.
    std::string out = "[";
    for (std::size_t i = 0; i < m_rowids.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += std::to_string(m_rowids[i]);
    }
    out.push_back(']');
    return out;
  }

  // sqlite3_value_pointer gives null unless the argument was bound as a pointer under the same
  // type name. Any other first argument therefore matches nothing instead of being read as an
  // address.
  static void sql_function(sqlite3_context* context, int, sqlite3_value** argv) {
    const auto* set = static_cast<const RowidSet*>(sqlite3_value_pointer(argv[0], POINTER_TYPE));
    sqlite3_result_int(context, set && set->has(sqlite3_value_int64(argv[1])) ? 1 : 0);
  }

 private:
  std::vector<std::int64_t> m_rowids;
  // The rowid that bit 0 stands for; it has a meaning only while m_bits is not empty.
  std::int64_t m_low = 0;
  // Empty when there are no rowids or their range is too wide; has() picks its way of searching by
  // that.
  std::vector<std::uint64_t> m_bits;
};

// For statements whose first column is an integer and which give one row even over an empty table,
// such as count(*). No row at all is therefore an error and not zero.
Result<std::int64_t> count(sql::Statement& st) {
  auto row = st.step();
  if (!row) return db_fail(row.error());
  if (!*row) return db_fail("no count");
  return sqlite3_column_int64(st.get(), 0);
}

}  // namespace

// Turns typed text into a full-text query: each run of letters and digits becomes a quoted,
// lower-case prefix term, and a row must match all of them. Red-shoe! becomes "red"* "shoe"*. The
// quotes keep a piece from being read as query syntax. Text without a letter or digit gives an
// empty string, which list_refs takes as no search.
std::string fts_query(std::string_view q) {
  std::string out;
  std::string piece;
  auto flush = [&] {
    // Separators at the start or next to each other leave nothing collected, and an empty term
    // must not reach the query.
    if (piece.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out.push_back('"');
    out += unicode::to_lower(piece);
    out += "\"*";
    piece.clear();
  };
  for (std::size_t i = 0; i < q.size();) {
    // Bytes that do not decode have no cp and part words just as punctuation does. The loop ends
    // only because each step moves on by d.length, which must be above zero.
    auto d = unicode::decode(q, i);
    if (d.cp && unicode::is_alphanumeric(*d.cp)) {
      piece.append(q.substr(i, d.length));
    } else {
      flush();
    }
    i += d.length;
  }
  // The last piece has no separator after it to end it.
  flush();
  return out;
}

// Conditions and params grow together, so the question marks of the joined filter and the values
// stay in the same order. The search condition, if there is one, comes first: the code below
// relies on it being params[0] and page_conditions[0]. Keep that when adding a filter.
Result<Json> Library::list_refs(const ListRefs& query) {
  // The count and the page read one state of the library, the one whose search rows were checked.
  ReadSnapshot snapshot(m_db);
  std::vector<std::string> conditions;
  std::vector<sql::Value> params;
  bool unchecked = false;  // searched by id only because the rows were not checked since a change
  const auto started = std::chrono::steady_clock::now();
  std::optional<RowidSet> matched;  // the matching references, when found by rowid here
  if (auto match = fts_query(query.q); !match.empty()) {
    auto found = matches(match);
    if (!found) return tl::unexpected(found.error());
    unchecked = found->unchecked;
    if (found->rowids) {
      // The match is evaluated once, here, and its rowids serve the count and the page.
      matched.emplace(std::move(*found->rowids));
      conditions.emplace_back("refs.rowid IN (SELECT value FROM json_each(?))");
      params.emplace_back(nullptr);  // the rowids as JSON, only for the statements that need them
    } else {
      conditions.emplace_back("refs.id IN (SELECT id FROM refs_fts WHERE refs_fts MATCH ?)");
      params.emplace_back(std::move(match));
    }
  }
  // Compares without regard to case, though SQLite's built-in lower folds ASCII letters only.
  // EXISTS keeps a reference to one row even when several of its categories match.
  if (!query.category.empty()) {
    conditions.emplace_back(
        "EXISTS (SELECT 1 FROM json_each(refs.categories) WHERE lower(json_each.value) = lower(?))");
    params.emplace_back(query.category);
  }
  // The word unsorted is reserved here and never looked up as a collection id.
  if (query.collection == "unsorted") {
    conditions.emplace_back("refs.collection_id IS NULL");
  } else if (!query.collection.empty()) {
    // The look-up makes an unknown collection a 404 instead of an empty list.
    if (auto c = collection(query.collection); !c) return tl::unexpected(c.error());
    conditions.emplace_back("refs.collection_id = ?");
    params.emplace_back(query.collection);
  }
  // The conditions are an argument because the page may use another first condition than the count
  // does.
  auto filter_of = [&](const std::vector<std::string>& conds) {
    std::string filter;
    for (std::size_t i = 0; i < conds.size(); ++i) {
      filter += i == 0 ? "WHERE " : " AND ";
      filter += conds[i];
    }
    return filter;
  };
  auto with_rowids = [&] {
    // Builds the JSON at most once: after the first call params[0] holds text and no longer null.
    // When matched is set, params[0] exists, as both were filled in the same branch.
    if (matched && std::holds_alternative<std::nullptr_t>(params[0])) params[0] = matched->json();
  };

  // With no other filter, each matching reference counts once.
  std::int64_t total = 0;
  if (matched && conditions.size() == 1) {
    total = matched->size();
  } else {
    with_rowids();
    auto counted = prepared(m_db, "SELECT count(*) FROM refs " + filter_of(conditions), params);
    if (!counted) return tl::unexpected(counted.error());
    auto n = count(*counted);
    if (!n) return tl::unexpected(n.error());
    total = *n;
  }

  // A limit of 0 or less becomes 1 and one of 500 becomes 200; a negative offset starts at the
  // first row.
  const auto page = std::clamp<std::int64_t>(query.limit, 1, 200);
  const auto skip = std::max<std::int64_t>(query.offset, 0);
  bool walk = false;
  // A total of zero would also be the divisor in the estimate below.
  if (matched && total > 0) {
    // Many matches: walking the time index newest first reaches the page after about
    // (skip + page) * refs / total entries, where going from each match costs a probe per match.
    // Both give the same rows in the same order.
    auto refs = prepared(m_db, "SELECT coalesce(max(rowid), 0) FROM refs", {});
    if (!refs) return tl::unexpected(refs.error());
    auto n = count(*refs);
    if (!n) return tl::unexpected(n.error());
    // The highest rowid stands in for the number of references; gaps make it too high, which
    // affects the cost but not the rows. With 100000 references, a first page of 50 and 10000
    // matches, about 500 entries are walked, under 40000, so it walks. With 10 matches it would be
    // 500000 against 40, so it goes from the matches.
    const double walked = static_cast<double>(skip + page) * static_cast<double>(*n) / static_cast<double>(total);
    walk = walked < 4.0 * static_cast<double>(total);
  }
  auto page_conditions = conditions;
  if (walk) {
    // Each entry walked is looked up in the matches in memory; its row is read only when it matches.
    if (!m_matched_function) {
      // Registered on the connection at the first walk and kept for later ones. SQLITE_DIRECTONLY
      // bars its use from views, triggers and other parts of the schema.
      if (sqlite3_create_function_v2(m_db, "sorvi_matched", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                     &RowidSet::sql_function, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return db_fail(sqlite3_errmsg(m_db));
      }
      // Set only after success, so a failed registration is tried again at the next walk.
      m_matched_function = true;
    }
    // This condition has one question mark, like the one it replaces, so the later values keep
    // their places.
    page_conditions[0] = "sorvi_matched(?, refs.rowid)";
  } else {
    with_rowids();
  }
  // Added only now because the count statement has no LIMIT or OFFSET to take them.
  params.emplace_back(page);
  params.emplace_back(skip);
  // The rowid settles the order of references with an equal created_at, so pages over unchanged
  // data neither repeat nor skip a row.
  auto listed = prepared(m_db,
                         std::string(REF_SELECT) + " " + filter_of(page_conditions) +
                             " ORDER BY refs.created_at DESC, refs.rowid DESC LIMIT ? OFFSET ?",
                         params);
  if (!listed) return tl::unexpected(listed.error());
  // Replaces what was bound first: null, or the JSON if the count needed it. SQLite keeps the bare
  // address and no destructor is given, so matched must stay alive and unmoved until the rows are
  // read.
  if (walk && sqlite3_bind_pointer(listed->get(), 1, &*matched, RowidSet::POINTER_TYPE, nullptr) != SQLITE_OK) {
    return db_fail(sqlite3_errmsg(m_db));
  }
  auto refs = rows(*listed, [&](sqlite3_stmt* s) { return to_ref(s, m_media_base); });
  if (!refs) return tl::unexpected(refs.error());
  // The time covers the match, the count and the reading of the page. A listing that failed has
  // returned before this and reports none.
  if (unchecked) {
    searched_unchecked(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  return Json{{"refs", std::move(*refs)}, {"total", total}};
}

Result<Json> Library::get_ref(std::string_view id) {
  auto st = prepared(m_db, std::string(REF_SELECT) + " WHERE refs.id = ?", {std::string(id)});
  if (!st) return tl::unexpected(st.error());
  return first(*st, [&](sqlite3_stmt* s) { return to_ref(s, m_media_base); });
}

// Only builds the path from the stored one; it does not look whether the file exists. An unknown
// id gives the 404 of first().
Result<fs::path> Library::media_file(std::string_view id) {
  auto st = prepared(m_db, "SELECT media_path FROM refs WHERE id = ?", {std::string(id)});
  if (!st) return tl::unexpected(st.error());
  auto path = first(*st, [](sqlite3_stmt* s) { return row::text(s, "media_path"); });
  if (!path) return tl::unexpected(path.error());
  return m_root / "media" / path->get<std::string>();
}

// The poster is read first, so an unknown id already ends here with 404. An empty poster_path
// means no poster and leaves files.poster unset.
Result<Files> Library::files_of(std::string_view id) {
  auto st = prepared(m_db, "SELECT poster_path FROM refs WHERE id = ?", {std::string(id)});
  if (!st) return tl::unexpected(st.error());
  auto poster = first(*st, [](sqlite3_stmt* s) { return row::text(s, "poster_path"); });
  if (!poster) return tl::unexpected(poster.error());
  auto media = media_file(id);
  if (!media) return tl::unexpected(media.error());
  Files files{std::move(*media), std::nullopt};
  if (const auto& p = poster->get_ref<const std::string&>(); !p.empty()) files.poster = m_root / "media" / p;
  return files;
}

// The answer follows names(), in its order: a name without references is listed with 0, and a
// stored category outside that list is left out. Names are compared by exact spelling.
Result<Json> Library::categories() {
  auto st = prepared(m_db,
                     "SELECT json_each.value AS name, count(*) AS n FROM refs, json_each(refs.categories) "
                     "GROUP BY json_each.value",
                     {});
  if (!st) return tl::unexpected(st.error());
  std::vector<std::pair<std::string, std::int64_t>> found;
  for (;;) {
    auto row = st->step();
    if (!row) return db_fail(row.error());
    if (!*row) break;
    auto name = row::text(st->get(), "name");
    if (!name) return db_fail(name.error());
    found.emplace_back(std::move(*name), sqlite3_column_int64(st->get(), 1));
  }
  Json list = Json::array();
  for (auto name : library::categories::names()) {
    auto it = std::find_if(found.begin(), found.end(), [&](const auto& f) { return f.first == name; });
    list.push_back(Json{{"name", name}, {"count", it == found.end() ? 0 : it->second}});
  }
  return Json{{"categories", std::move(list)}};
}

// sum over no rows is NULL, so coalesce is what gives an empty library 0 bytes.
Result<Usage> Library::usage() {
  auto st = prepared(m_db, "SELECT count(*), coalesce(sum(bytes), 0) FROM refs", {});
  if (!st) return tl::unexpected(st.error());
  auto row = st->step();
  if (!row) return db_fail(row.error());
  if (!*row) return db_fail("no usage");
  return Usage{sqlite3_column_int64(st->get(), 0), sqlite3_column_int64(st->get(), 1)};
}

// The count is a subquery and not a join, so a collection without references is still listed, with
// 0. Covers are added in a second pass, one query for each collection.
Result<Json> Library::list_collections() {
  auto st = prepared(m_db,
                     "SELECT c.*, (SELECT count(*) FROM refs r WHERE r.collection_id = c.id) AS count "
                     "FROM collections c ORDER BY c.position, c.created_at",
                     {});
  if (!st) return tl::unexpected(st.error());
  // The return type is spelled out because the returns below have different types, from which none
  // could be deduced.
  auto list = rows(*st, [](sqlite3_stmt* s) -> util::Result<Json, std::string> {
    auto c = to_collection(s);
    if (!c) return c;
    auto n = row::integer(s, "count");
    if (!n) return util::fail(n.error());
    (*c)["count"] = *n;
    return c;
  });
  if (!list) return tl::unexpected(list.error());
  // to_collection has put a string under id, which get_ref requires.
  for (auto& c : *list) {
    auto covers_of = covers("collection_id = ?", c["id"].get_ref<const std::string&>());
    if (!covers_of) return tl::unexpected(covers_of.error());
    c["covers"] = std::move(*covers_of);
  }
  // References without a collection have no row in collections, so their count and covers come
  // from queries of their own.
  auto unsorted = prepared(m_db, "SELECT count(*) FROM refs WHERE collection_id IS NULL", {});
  if (!unsorted) return tl::unexpected(unsorted.error());
  auto unsorted_count = count(*unsorted);
  if (!unsorted_count) return tl::unexpected(unsorted_count.error());
  auto unsorted_covers = covers("collection_id IS NULL", std::nullopt);
  if (!unsorted_covers) return tl::unexpected(unsorted_covers.error());
  return Json{{"collections", std::move(*list)},
              {"unsortedCount", *unsorted_count},
              {"unsortedCovers", std::move(*unsorted_covers)}};
}

// Besides answering for one collection, this is how list_refs checks that an id exists.
Result<Json> Library::collection(std::string_view id) {
  auto st = prepared(m_db, "SELECT * FROM collections WHERE id = ?", {std::string(id)});
  if (!st) return tl::unexpected(st.error());
  return first(*st, [](sqlite3_stmt* s) { return to_collection(s); });
}

}  // namespace library::store
