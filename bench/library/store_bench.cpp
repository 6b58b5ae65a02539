// The store's list query on 100,000 references, and finishing a 200 MiB upload, each beside a baseline:
// the same SQL through the sqlite3 program (bench/library/store_side_by_side.sh), and the same file read
// and renamed by hand.
//
// SORVI_BENCH_LIBRARY names the library folder (default: <temp>/sorvi-bench-100k); it is generated once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A real (not sparse) file of 200 MiB: a PNG header and then data.
void write_big(const fs::path& path) {
  static const std::vector<char> chunk = [] {
    std::vector<char> c(1 << 20);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i * 31);
    const unsigned char head[] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                  0, 0, 5, 0, 0, 0, 2, 0xD0};
    std::copy(std::begin(head), std::end(head), c.begin());
    return c;
  }();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::size_t n = 0; n < BIG; n += chunk.size()) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

void BM_finish_upload_200MiB(benchmark::State& state) {
  auto opened = Library::open(upload_root(), "https://sorvi-media.localhost");
  if (!opened) {
    state.SkipWithError(opened.error().error.c_str());
    return;
  }
  auto& lib = *opened;
  for (auto _ : state) {
    state.PauseTiming();
    auto id = lib.start_upload();
    write_big(*lib.upload_path(*id));
    state.ResumeTiming();
    auto r = lib.finish_upload(*id, Upload{"big.png", "image/png", "", "", nullptr, std::nullopt});
    state.PauseTiming();
    if (!r) {
      state.SkipWithError(r.error().error.c_str());
      return;
    }
    lib.delete_ref((*r)["id"].get<std::string>());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BIG));
}

// The baseline: read the same file into memory once and rename it into a folder of its own; with
// argument 1 also flush it to disk first, as the store does.
void BM_read_and_rename_by_hand(benchmark::State& state) {
  const auto root = upload_root() / "by-hand";
  fs::create_directories(root);
  for (auto _ : state) {
    state.PauseTiming();
    const auto from = root / "upload";
    write_big(from);
    state.ResumeTiming();
    std::vector<std::uint8_t> data(BIG);
    int fd = ::open(from.c_str(), O_RDONLY);
    std::size_t got = 0;
    while (got < BIG) {
      auto n = ::read(fd, data.data() + got, BIG - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (state.range(0) == 1) ::fsync(fd);
    ::close(fd);
    benchmark::DoNotOptimize(data.data());
    fs::create_directories(root / "ref");
    fs::rename(from, root / "ref" / "media.png");
    state.PauseTiming();
    fs::remove_all(root / "ref");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BIG));
}

BENCHMARK(BM_finish_upload_200MiB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_read_and_rename_by_hand)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
