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

#include "generated_library.h"
#include "pairs.h"
#include "library/store.h"

namespace {

namespace fs = std::filesystem;
using namespace library::store;

constexpr int REFS = 100'000;

fs::path bench_root() {
  if (const char* p = std::getenv("SORVI_BENCH_LIBRARY"); p && *p) return p;
  return fs::temp_directory_path() / "sorvi-bench-100k";
}

using bench::must;

void generate(Library& lib) {
  auto* db = lib.db();
  bench::generate_refs(db, REFS);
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
  bench::Pairs pairs;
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
    pairs.add(a, b);
  }
  pairs.report(state, "store", "by_hand");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BIG));
}

BENCHMARK(BM_finish_upload_200MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
