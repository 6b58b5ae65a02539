// Search on generated libraries of 1,000, 10,000 and 100,000 references (the same share of matches
// in each), side by side with baselines, interleaved batch by batch in one run:
//   search_refs   the agent tool "search_refs" {"query": "hover card"} on a session's kept connection,
//                 beside the statements joined by the search rows' id text (count, then a page of 12);
//   list_refs     Library::list_refs with the same search and a page of 50, beside the best single
//                 statement that gives the same rows (the time index walked, matches joined by
//                 rowid, every column of the page read);
//   update_ref    one title edit through the store (its search row rewritten), beside the same
//                 title edit alone on a copy of the library.
// Each line gives the medians over the batches: time per call of both, and the median of the
// batches' ratios.
//   search_bench [FOLDER [REFS]]   libraries are kept in FOLDER (default <temp>/sorvi-search-bench);
//                                  REFS runs one size only
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// Batches of calls of each side, alternating, after one warm-up batch of each.
void side_by_side(int refs, const Pair& p, int batches = 15, int calls = 20) {
  auto batch = [&](const std::function<void()>& f) {
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / calls;
  };
  batch(p.ours);
  batch(p.baseline);
  std::vector<double> ours, base, ratio;
  for (int b = 0; b < batches; ++b) {
    double o = batch(p.ours);
    double x = batch(p.baseline);
    ours.push_back(o);
    base.push_back(x);
    ratio.push_back(o / x);
  }
  std::printf("%-12s %7d refs  %9.3f ms  baseline %9.3f ms  ratio %6.2f\n", p.name, refs, median(ours), median(base),
              median(ratio));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "sorvi-search-bench";
  std::printf("%-12s %12s  %12s  %21s  %s\n", "what", "library", "per call", "baseline per call", "median ratio");
  std::vector<int> sizes{1000, 10000, 100000};
  if (argc > 2) sizes = {std::atoi(argv[2])};
  for (int refs : sizes) {
    const auto root = library_of(folder, refs);
    library::mcp::Session session(root);
    const Json args{{"query", "hover card"}};
    auto first = session.call("search_refs", args);
    if (!first || (*first).contains("isError")) {
      std::fprintf(stderr, "search_bench: search_refs failed\n");
      return 1;
    }
    auto ro = Library::open_to_read(root, MEDIA);
    sqlite3* db = (**ro).db();
    const std::string match = "\"hover\"* \"card\"*";
    sqlite3_stmt *count_by_id, *page_by_id, *best_page;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM refs WHERE refs.id IN (SELECT id FROM refs_fts WHERE refs_fts MATCH ?1)",
                       -1, &count_by_id, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT refs.*, collections.name AS collection_name FROM refs LEFT JOIN collections ON "
                       "collections.id = refs.collection_id WHERE refs.id IN (SELECT id FROM refs_fts WHERE refs_fts "
                       "MATCH ?1) ORDER BY refs.created_at DESC, refs.rowid DESC LIMIT ?2",
                       -1, &page_by_id, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT refs.*, collections.name AS collection_name FROM refs LEFT JOIN collections ON "
                       "collections.id = refs.collection_id WHERE +refs.rowid IN (SELECT rowid FROM refs_fts WHERE "
                       "refs_fts MATCH ?1) ORDER BY refs.created_at DESC, refs.rowid DESC LIMIT ?2",
                       -1, &best_page, nullptr);
    for (auto* st : {count_by_id, page_by_id, best_page}) sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_TRANSIENT);

    side_by_side(refs, {"search_refs", [&] { (void)session.call("search_refs", args); },
                        [&] {
                          sqlite3_bind_int64(page_by_id, 2, 12);
                          step_all(count_by_id);
                          step_all(page_by_id);
                        }});
    auto& lib = **ro;
    side_by_side(refs, {"list_refs", [&] { (void)lib.list_refs(ListRefs{.q = "hover card", .limit = 50}); },
                        [&] {
                          sqlite3_bind_int64(best_page, 2, 50);
                          step_all(best_page);
                        }});
    for (auto* st : {count_by_id, page_by_id, best_page}) sqlite3_finalize(st);

    // Saves: one title edit through the store (its search row rewritten), beside the same title edit
    // alone on a copy of the library (what a save costs without any search row).
    const auto copy = folder / ("copy-" + std::to_string(refs) + ".db");
    fs::copy_file(root / "library.db", copy, fs::copy_options::overwrite_existing);
    sqlite3* plain = nullptr;
    sqlite3_open(copy.c_str(), &plain);
    must(plain, "PRAGMA journal_mode = WAL");
    auto rw = Library::open(root, MEDIA);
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
  }
  return 0;
}
