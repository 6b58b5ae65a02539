// The store's list query on 100,000 references, and finishing a 200 MiB upload, each beside a baseline:
// the same SQL through the sqlite3 program (bench/library/store_side_by_side.sh), and the same file read,
// flushed and renamed by hand.
//
// SORVI_BENCH_LIBRARY names the library folder (default: <temp>/sorvi-bench-100k); it is generated once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <vector>

#include "library/store.h"

namespace {

namespace fs = std::filesystem;
using namespace library::store;

constexpr int REFS = 100'000;

fs::path bench_root() {
  if (const char* p = std::getenv("SORVI_BENCH_LIBRARY"); p && *p) return p;
  return fs::temp_directory_path() / "sorvi-bench-100k";
}

void must(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "bench: %s\n", msg ? msg : "?");
    std::exit(1);
  }
}

// Rows written in one statement: titles and descriptions from a small vocabulary, two categories each,
// 50 collections with a sixth of the references unsorted, and the search rows built as the store does.
void generate(Library& lib) {
  auto* db = lib.db();
  must(db, "BEGIN");
  must(db,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
       "INSERT INTO collections (id, name, position, created_at) "
       "SELECT printf('col-%02d', i), 'Collection ' || i, i, strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM n");
  must(db,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000),"
       " words(k, w) AS (VALUES (0,'hover'),(1,'card'),(2,'scroll'),(3,'sticky'),(4,'header'),(5,'menu'),"
       "  (6,'dropdown'),(7,'modal'),(8,'sheet'),(9,'toast'),(10,'loader'),(11,'chart'),(12,'grid'),(13,'list'),"
       "  (14,'canvas'),(15,'shader'),(16,'reveal'),(17,'stagger'),(18,'chat'),(19,'prompt'),(20,'button'),"
       "  (21,'pricing'),(22,'landing'),(23,'onboarding'),(24,'settings'),(25,'profile'),(26,'checkout'),"
       "  (27,'search'),(28,'filter'),(29,'tabs'),(30,'carousel'),(31,'gallery'),(32,'video'),(33,'motion'),"
       "  (34,'spring'),(35,'easing'),(36,'dark'),(37,'glass'),(38,'gradient'),(39,'minimal')),"
       " cats(k, c) AS (VALUES (0,'Hover'),(1,'Scroll'),(2,'Drag'),(3,'Menus'),(4,'Panels'),(5,'Feedback'),"
       "  (6,'Cards'),(7,'Canvas'),(8,'Reveal'),(9,'AI'),(10,'Lists'),(11,'Data'))"
       " INSERT INTO refs (id, title, description, notes, source_url, source_site, author_name, author_handle,"
       "  media_type, media_path, width, height, categories, collection_id, bytes, created_at)"
       " SELECT printf('%08x-0000-4000-8000-%012x', i, i),"
       "  (SELECT w FROM words WHERE k = (i * 7) % 40) || ' ' || (SELECT w FROM words WHERE k = (i * 13) % 37),"
       "  'A ' || (SELECT w FROM words WHERE k = (i * 3) % 40) || ' interaction with ' ||"
       "   (SELECT w FROM words WHERE k = (i * 11) % 39) || ' and ' || (SELECT w FROM words WHERE k = (i * 17) % 40),"
       "  '', 'https://example.com/shots/' || i, 'example', 'Author ' || (i % 500), '@a' || (i % 500),"
       "  CASE WHEN i % 4 = 0 THEN 'video' ELSE 'image' END,"
       "  printf('%08x-0000-4000-8000-%012x', i, i) || CASE WHEN i % 4 = 0 THEN '/media.mp4' ELSE '/media.png' END,"
       "  1280, 800,"
       "  json_array((SELECT c FROM cats WHERE k = i % 12), (SELECT c FROM cats WHERE k = (i * 5 + 1) % 12)),"
       "  CASE WHEN i % 6 = 0 THEN NULL ELSE printf('col-%02d', 1 + i % 50) END,"
       "  100000 + i,"
       "  strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || i || ' seconds')"
       " FROM n");
  must(db,
       "INSERT INTO refs_fts (id, title, description, notes, categories, tags, author, source)"
       " SELECT id, title, description, notes,"
       "  (SELECT coalesce(group_concat(value, ' '), '') FROM json_each(categories)),"
       "  (SELECT coalesce(group_concat(value, ' '), '') FROM json_each(tags)),"
       "  author_name || ' ' || author_handle, source_site || ' ' || source_url FROM refs");
  must(db, "COMMIT");
  must(db, "ANALYZE");
}

Library& big_library() {
  static Library lib = [] {
    auto opened = Library::open(bench_root(), "https://sorvi-media.localhost");
    if (!opened) {
      std::fprintf(stderr, "bench: %s\n", opened.error().error.c_str());
      std::exit(1);
    }
    auto usage = opened->usage();
    if (usage && usage->refs == 0) generate(*opened);
    usage = opened->usage();
    if (!usage || usage->refs != REFS) {
      std::fprintf(stderr, "bench: %s holds another library; remove it\n", bench_root().c_str());
      std::exit(1);
    }
    return std::move(*opened);
  }();
  return lib;
}

void list(benchmark::State& state, ListRefs query) {
  auto& lib = big_library();
  std::int64_t total = 0;
  for (auto _ : state) {
    auto r = lib.list_refs(query);
    if (!r) {
      state.SkipWithError(r.error().error.c_str());
      return;
    }
    total = (*r)["total"];
    benchmark::DoNotOptimize(r);
  }
  state.counters["total"] = static_cast<double>(total);
}

void BM_list_refs_search(benchmark::State& s) { list(s, ListRefs{.q = "hover card", .limit = 50}); }
void BM_list_refs_category(benchmark::State& s) { list(s, ListRefs{.category = "Scroll", .limit = 50}); }
void BM_list_refs_collection(benchmark::State& s) { list(s, ListRefs{.collection = "col-07", .limit = 50}); }
BENCHMARK(BM_list_refs_search)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list_refs_category)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list_refs_collection)->Unit(benchmark::kMillisecond);

// ---- 200 MiB finish -------------------------------------------------------------------------

constexpr std::size_t BIG = 209'715'200;

fs::path upload_root() { return bench_root().parent_path() / "sorvi-bench-upload"; }

// The 200 MiB written the way the page's pieces reach the file: 3 MiB at a time, each appended by
// opening the file for appending, writing and closing it. (Writing the file afresh with O_TRUNC
// would start its writeback early and leave the finish's fsync almost nothing to wait for.)
constexpr std::size_t PIECE = 3u << 20;

const std::vector<std::uint8_t>& piece(std::size_t at) {
  static const std::vector<std::uint8_t> first = [] {
    std::vector<std::uint8_t> c(PIECE);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 31);
    const unsigned char head[] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                  0, 0, 5, 0, 0, 0, 2, 0xD0};
    std::copy(std::begin(head), std::end(head), c.begin());
    return c;
  }();
  static const std::vector<std::uint8_t> rest = [] {
    std::vector<std::uint8_t> c(PIECE);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 31);
    return c;
  }();
  return at == 0 ? first : rest;
}

// Appends the 200 MiB to `path` with `append` (the store's add_piece, or the same by hand).
template <class Append>
void write_big(Append append) {
  for (std::size_t at = 0; at < BIG; at += PIECE) {
    const auto& p = piece(at);
    append(std::span<const std::uint8_t>(p.data(), std::min(PIECE, BIG - at)));
  }
}

void append_by_hand(const fs::path& path, std::span<const std::uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::fprintf(stderr, "bench: cannot append to %s\n", path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One finish of a 200 MiB upload by the store.
double finish_once(Library& lib) {
  auto id = lib.start_upload();
  write_big([&](std::span<const std::uint8_t> bytes) {
    if (auto r = lib.add_piece(*id, bytes); !r) {
      std::fprintf(stderr, "bench: %s\n", r.error().error.c_str());
      std::exit(1);
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = lib.finish_upload(*id, Upload{"big.png", "image/png", "", "", nullptr, std::nullopt});
  double t = seconds_since(t0);
  if (!r) {
    std::fprintf(stderr, "bench: %s\n", r.error().error.c_str());
    std::exit(1);
  }
  lib.delete_ref((*r)["id"].get<std::string>());
  return t;
}

// The baseline: the same file, appended to the same way, read into memory once, flushed to disk
// and renamed into a folder of its own, which is what the store's finish has to do at least.
double by_hand_once(const fs::path& root) {
  const auto from = root / "upload";
  std::ofstream(from, std::ios::binary | std::ios::trunc).close();
  write_big([&](std::span<const std::uint8_t> bytes) { append_by_hand(from, bytes); });
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> data(BIG);
  int fd = ::open(from.c_str(), O_RDONLY);
  std::size_t got = 0;
  while (got < BIG) {
    auto n = ::read(fd, data.data() + got, BIG - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  benchmark::DoNotOptimize(data.data());
  fs::create_directories(root / "ref");
  fs::rename(from, root / "ref" / "media.png");
  double t = seconds_since(t0);
  fs::remove_all(root / "ref");
  return t;
}

// The two in pairs, alternating which goes first; the time shown is the store's.
void BM_finish_upload_200MiB(benchmark::State& state) {
  auto opened = Library::open(upload_root(), "https://sorvi-media.localhost");
  if (!opened) {
    state.SkipWithError(opened.error().error.c_str());
    return;
  }
  const auto root = upload_root() / "by-hand";
  fs::create_directories(root);
  std::vector<double> store, by_hand, ratio;
  bool store_first = true;
  for (auto _ : state) {
    double a, b;
    if (store_first) {
      a = finish_once(*opened);
      b = by_hand_once(root);
    } else {
      b = by_hand_once(root);
      a = finish_once(*opened);
    }
    store_first = !store_first;
    state.SetIterationTime(a);
    store.push_back(a);
    by_hand.push_back(b);
    ratio.push_back(a / b);
  }
  state.counters["store_median_ms"] = median(store) * 1e3;
  state.counters["by_hand_median_ms"] = median(by_hand) * 1e3;
  state.counters["median_ratio"] = median(ratio);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BIG));
}

BENCHMARK(BM_finish_upload_200MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
