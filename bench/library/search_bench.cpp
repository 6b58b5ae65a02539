// Search on generated libraries of 1,000, 10,000 and 100,000 references (the same share of matches
// in each), side by side with baselines doing the same work, interleaved batch by batch in one run,
// every answer checked against the baseline's:
//   search_refs   the agent tool "search_refs" {"query": "hover card"} on a session's kept connection,
//                 beside the least SQL work for the same page of 12 and total: the match's rowids
//                 into a bit array, then the time index walked newest first until 12 of them, and
//                 those 12 rows read whole; and beside the match with its exact total alone
//                 (SELECT count(*) ... MATCH), the floor of any exact total;
//   out of place  the same tool on a copy whose search rows sit at other rowids (one the program has
//                 not opened read-write since), beside a copy whose rows were written again the same
//                 way at their references' rowids; the first call of a fresh session on the
//                 out-of-place copy is shown on its own;
//   list_refs     Library::list_refs with the same search and a page of 50, beside the best single
//                 statement that gives the same rows (the time index walked, matches joined by
//                 rowid, every column of the page read);
//   update_ref    one title edit through the store (its search row rewritten), beside the same
//                 title edit alone on a copy of the library.
// Each line gives the medians over the batches: time per call of both, the median of the batches'
// ratios and their spread (lowest and highest). The last lines give what 100,000 references add
// over 1,000 to search_refs beside what they add to the match with its total.
//   search_bench [FOLDER [REFS]]   libraries are kept in FOLDER (default <temp>/sorvi-search-bench);
//                                  REFS runs one size only
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "generated_library.h"
#include "median.h"
#include "library/mcp/mcp.h"
#include "library/store.h"

namespace {

using bench::median;
using bench::must;

namespace fs = std::filesystem;
using library::store::Library;
using library::store::ListRefs;
using util::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* MEDIA = "https://sorvi-media.localhost";

// References with titles and descriptions from a small vocabulary (so "hover card" matches the same
// share of every size), two categories each, 50 collections, search rows as the store writes them.
void generate(const fs::path& root, int refs) {
  {
    auto lib = Library::open(root, MEDIA);
    if (!lib) {
      std::fprintf(stderr, "search_bench: %s\n", lib.error().error.c_str());
      std::exit(1);
    }
  }
  sqlite3* db = nullptr;
  sqlite3_open((root / "library.db").c_str(), &db);
  bench::generate_refs(db, refs);
  sqlite3_close(db);
}

fs::path library_of(const fs::path& folder, int refs) {
  auto root = folder / ("refs-" + std::to_string(refs));
  if (!fs::exists(root / "library.db")) {
    std::fprintf(stderr, "writing %d references to %s ...\n", refs, root.c_str());
    fs::remove_all(root);
    generate(root, refs);
  }
  return root;
}

// Every row of a statement stepped, every column read, as a caller that uses the rows would.
std::int64_t step_all(sqlite3_stmt* st) {
  std::int64_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0, cols = sqlite3_column_count(st); c < cols; ++c) {
      if (sqlite3_column_type(st, c) == SQLITE_TEXT) n += sqlite3_column_bytes(st, c);
    }
    ++n;
  }
  sqlite3_reset(st);
  return n;
}

struct Pair {
  const char* name;
  std::function<void()> ours;
  std::function<void()> baseline;
};

struct Medians {
  double ours = 0, baseline = 0;
};

// Batches of calls of each side, alternating which goes first, after one warm-up batch of each.
Medians side_by_side(int refs, const Pair& p, int batches = 15, int calls = 20) {
  auto batch = [&](const std::function<void()>& f) {
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / calls;
  };
  batch(p.ours);
  batch(p.baseline);
  std::vector<double> ours, base, ratio;
  for (int b = 0; b < batches; ++b) {
    double o = 0, x = 0;
    if (b % 2 == 0) {
      o = batch(p.ours);
      x = batch(p.baseline);
    } else {
      x = batch(p.baseline);
      o = batch(p.ours);
    }
    ours.push_back(o);
    base.push_back(x);
    ratio.push_back(o / x);
  }
  std::printf("%-14s %7d refs  %9.3f ms  baseline %9.3f ms  ratio %5.2f (%.2f-%.2f)\n", p.name, refs, median(ours),
              median(base), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
              *std::max_element(ratio.begin(), ratio.end()));
  std::fflush(stdout);
  return {median(ours), median(base)};
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  std::exit(1);
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  return st;
}

// A page's ids and the total, as both sides answer.
struct Answer {
  std::vector<std::string> ids;
  std::int64_t total = -1;
  bool operator==(const Answer&) const = default;
};

// The least SQL work for search_refs' page and total: the match's rowids (which are the references'
// rowids in a library the store wrote) into a bit array, the time index walked newest first until
// `page` of them, and those rows read whole.
class Floor {
 public:
  Floor(sqlite3* db, const std::string& match) : m_db(db) {
    m_match = prepare(db, "SELECT rowid FROM refs_fts WHERE refs_fts MATCH ?1");
    sqlite3_bind_text(m_match, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    m_walk = prepare(db, "SELECT rowid FROM refs ORDER BY created_at DESC, rowid DESC");
    m_row = prepare(db,
                    "SELECT refs.*, collections.name AS collection_name FROM refs LEFT JOIN collections ON "
                    "collections.id = refs.collection_id WHERE refs.rowid = ?1");
    m_count = prepare(db, "SELECT count(*) FROM refs_fts WHERE refs_fts MATCH ?1");
    sqlite3_bind_text(m_count, 1, match.c_str(), -1, SQLITE_TRANSIENT);
  }
  ~Floor() {
    for (auto* st : {m_match, m_walk, m_row, m_count}) sqlite3_finalize(st);
  }

  Answer page(int page) {
    Answer a;
    m_bits.assign(m_bits.size(), 0);
    std::int64_t n = 0;
    while (sqlite3_step(m_match) == SQLITE_ROW) {
      auto r = static_cast<std::size_t>(sqlite3_column_int64(m_match, 0));
      if (r / 64 >= m_bits.size()) m_bits.resize(r / 64 + 1, 0);
      m_bits[r / 64] |= std::uint64_t{1} << (r % 64);
      ++n;
    }
    sqlite3_reset(m_match);
    a.total = n;
    int found = 0;
    while (found < page && sqlite3_step(m_walk) == SQLITE_ROW) {
      auto r = static_cast<std::size_t>(sqlite3_column_int64(m_walk, 0));
      if (r / 64 >= m_bits.size() || !(m_bits[r / 64] >> (r % 64) & 1)) continue;
      ++found;
      sqlite3_bind_int64(m_row, 1, static_cast<std::int64_t>(r));
      if (sqlite3_step(m_row) == SQLITE_ROW) {
        for (int c = 0, cols = sqlite3_column_count(m_row); c < cols; ++c) {
          if (sqlite3_column_type(m_row, c) == SQLITE_TEXT) (void)sqlite3_column_bytes(m_row, c);
        }
        a.ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(m_row, 0)));
      }
      sqlite3_reset(m_row);
    }
    sqlite3_reset(m_walk);
    return a;
  }

  std::int64_t count() {
    std::int64_t n = sqlite3_step(m_count) == SQLITE_ROW ? sqlite3_column_int64(m_count, 0) : -1;
    sqlite3_reset(m_count);
    return n;
  }

 private:
  sqlite3* m_db;
  sqlite3_stmt *m_match, *m_walk, *m_row, *m_count;
  std::vector<std::uint64_t> m_bits;
};

// The page and total in search_refs' answer.
Answer answer_of(library::mcp::Session& session, const Json& args) {
  auto r = session.call("search_refs", args);
  if (!r || r->contains("isError")) fail("search_refs failed");
  Json body = Json::parse((*r)["content"][0]["text"].get<std::string>());
  Answer a;
  for (const auto& ref : body["results"]) a.ids.push_back(ref["id"]);
  a.total = body["total"];
  return a;
}

// A copy of the library whose search rows were all written again in a random order: each at
// another rowid than its reference's, or (`in_place`) each at its reference's rowid. Both copies'
// full-text indexes are then merged into one segment, so they cost alike to match.
fs::path rewritten(const fs::path& folder, const fs::path& root, int refs, bool in_place) {
  auto copy = folder / ((in_place ? "rewritten-" : "shuffled-") + std::to_string(refs));
  if (fs::exists(copy / "library.db")) return copy;
  std::fprintf(stderr, "moving the search rows of %s ...\n", copy.c_str());
  fs::remove_all(copy);
  fs::create_directories(copy / "media");
  fs::copy_file(root / "library.db", copy / "library.db");
  sqlite3* db = nullptr;
  sqlite3_open((copy / "library.db").c_str(), &db);
  const char* cols = "id, title, description, notes, categories, tags, author, source";
  must(db, "BEGIN");
  must(db, std::string("CREATE TEMP TABLE rows AS SELECT ") + cols + " FROM refs_fts ORDER BY random()");
  must(db, "DELETE FROM refs_fts");
  if (in_place) {
    must(db, std::string("INSERT INTO refs_fts (rowid, ") + cols + ") SELECT (SELECT rowid FROM refs r WHERE r.id = t.id), " +
                 cols + " FROM temp.rows t");
  } else {
    must(db, std::string("INSERT INTO refs_fts (") + cols + ") SELECT " + cols + " FROM temp.rows");
  }
  must(db, "COMMIT");
  must(db, "INSERT INTO refs_fts (refs_fts) VALUES ('optimize')");
  sqlite3_close(db);
  return copy;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "sorvi-search-bench";
  std::printf("%-14s %12s  %12s  %21s  %s\n", "what", "library", "per call", "baseline per call",
              "median ratio (spread)");
  std::vector<int> sizes{1000, 10000, 100000};
  if (argc > 2) sizes = {std::atoi(argv[2])};
  std::map<int, Medians> search, total_alone;
  for (int refs : sizes) {
    const auto root = library_of(folder, refs);
    library::mcp::Session session(root);
    const Json args{{"query", "hover card"}};
    auto ro = Library::open_to_read(root, MEDIA);
    sqlite3* db = (**ro).db();
    const std::string match = "\"hover\"* \"card\"*";
    Floor floor(db, match);
    const Answer want = floor.page(12);
    if (answer_of(session, args) != want) fail("search_refs and the least SQL work answer differently");
    if (floor.count() != want.total) fail("the match's total differs");

    search[refs] = side_by_side(refs, {"search_refs", [&] { (void)answer_of(session, args); },
                                       [&] { (void)floor.page(12); }});
    total_alone[refs] = side_by_side(refs, {"match total", [&] { (void)answer_of(session, args); },
                                            [&] { (void)floor.count(); }});

    // Out of place: a fresh session's first call (checks the rows, reads their places), then the
    // kept session beside the same library with its search rows in place.
    const auto shuffled = rewritten(folder, root, refs, false);
    library::mcp::Session in_place(rewritten(folder, root, refs, true));
    if (answer_of(in_place, args) != want) fail("the rewritten copy answers differently");
    {
      auto t0 = Clock::now();
      library::mcp::Session first(shuffled);
      Answer a = answer_of(first, args);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (a != want) fail("the out-of-place copy answers differently");
      std::printf("%-14s %7d refs  %9.3f ms  (first call of a fresh session)\n", "out of place", refs, ms);
    }
    library::mcp::Session moved(shuffled);
    if (answer_of(moved, args) != want) fail("the out-of-place copy answers differently");
    side_by_side(refs, {"out of place", [&] { (void)answer_of(moved, args); }, [&] { (void)answer_of(in_place, args); }});

    sqlite3_stmt* best_page =
        prepare(db,
                "SELECT refs.*, collections.name AS collection_name FROM refs LEFT JOIN collections ON "
                "collections.id = refs.collection_id WHERE +refs.rowid IN (SELECT rowid FROM refs_fts WHERE "
                "refs_fts MATCH ?1) ORDER BY refs.created_at DESC, refs.rowid DESC LIMIT ?2");
    sqlite3_bind_text(best_page, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(best_page, 2, 50);
    auto& lib = **ro;
    {
      auto listed = lib.list_refs(ListRefs{.q = "hover card", .limit = 50});
      std::vector<std::string> ids;
      while (sqlite3_step(best_page) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(best_page, 0)));
      sqlite3_reset(best_page);
      std::vector<std::string> got;
      if (listed) for (const auto& r : (*listed)["refs"]) got.push_back(r["id"]);
      if (got != ids) fail("list_refs and the best statement answer differently");
    }
    side_by_side(refs, {"list_refs", [&] { (void)lib.list_refs(ListRefs{.q = "hover card", .limit = 50}); },
                        [&] { step_all(best_page); }});
    sqlite3_finalize(best_page);

    // Saves: one title edit through the store (its search row rewritten), beside the same title edit
    // alone (what a save costs without any search row), each on a copy of the library.
    const auto copy = folder / ("copy-" + std::to_string(refs) + ".db");
    const auto edited = folder / ("edited-" + std::to_string(refs));
    fs::remove_all(edited);
    fs::create_directories(edited);
    fs::copy_file(root / "library.db", copy, fs::copy_options::overwrite_existing);
    fs::copy_file(root / "library.db", edited / "library.db");
    sqlite3* plain = nullptr;
    sqlite3_open(copy.c_str(), &plain);
    must(plain, "PRAGMA journal_mode = WAL");
    auto rw = Library::open(edited, MEDIA);
    const std::string id = "00000007-0000-4000-8000-000000000007";
    int n = 0;
    side_by_side(refs,
                 {"update_ref", [&] { (void)rw->update_ref(id, {{"title", "hover card " + std::to_string(n++)}}); },
                  [&] {
                    must(plain, "BEGIN");
                    must(plain, "UPDATE refs SET title = 'hover card " + std::to_string(n++) + "' WHERE id = '" + id + "'");
                    must(plain, "COMMIT");
                  }},
                 5, 4);
    sqlite3_close(plain);
    fs::remove(copy);
    rw = tl::unexpected(library::store::Error{});
    fs::remove_all(edited);
  }
  if (search.count(1000) && search.count(100000)) {
    const double ours = search[100000].ours - search[1000].ours;
    const double floor = search[100000].baseline - search[1000].baseline;
    const double total = total_alone[100000].baseline - total_alone[1000].baseline;
    std::printf("100,000 refs add over 1,000: search_refs %.3f ms, least SQL work %.3f ms, match total alone %.3f ms;"
                " search_refs / match total %.2f\n",
                ours, floor, total, ours / total);
  }
  return 0;
}
