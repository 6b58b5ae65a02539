// The library commands and the media scheme under load, each beside the same work done by hand in
// the same process, pair by pair (which side goes first alternates), every answer checked:
//   a 200 MiB upload in 3 MiB Base64 pieces, finished into a reference, beside the same pieces
//   decoded (unchecked) and appended to a file kept open, then flushed, renamed into a folder of
//   its own (flushed too) and one row committed to a SQLite file;
//   4 MiB ranged answers, one and 64 at once, beside a pread of the same bytes from the file.
// Counters: each side's median and the median of the pairs' ratios, with their spread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

#include "library/library.h"
#include "pairs.h"
#include "library/serve.h"
#include "util/encoding.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t UPLOAD = 200u << 20;
constexpr std::size_t PIECE = 3u << 20;  // a multiple of 3: only the last piece carries padding
constexpr std::uint64_t RANGE = 4u << 20;
constexpr int AT_ONCE = 64;

struct Scratch {
  fs::path home;
  std::vector<std::string> pieces;
  fs::path media;             // a 256 MiB media file for the ranged answers
  std::string media_path;     // its request path

  Scratch() {
    home = fs::temp_directory_path() / ("sorvi-bench-" + util::hex(util::random_bytes(6)));
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    util::Bytes bytes(UPLOAD);
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      auto v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    for (std::size_t at = 0; at < bytes.size(); at += PIECE) {
      auto n = std::min(PIECE, bytes.size() - at);
      pieces.push_back(util::base64_encode(std::span<const std::uint8_t>(bytes.data() + at, n)));
    }
    media = home / ".sorvi" / "media" / "bench" / "media.mp4";
    fs::create_directories(media.parent_path());
    std::ofstream m(media, std::ios::binary);
    for (int i = 0; i < 64; ++i) m.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(RANGE));
    media_path = "/bench/media.mp4";
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// The least decoding: a table look-up per character, no checks.
std::vector<std::uint8_t> decoded(const std::string& text) {
  static const auto table = [] {
    std::array<std::uint8_t, 256> t{};
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(digits[i])] = static_cast<std::uint8_t>(i);
    return t;
  }();
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t g = 0, o = 0; g + 4 <= text.size(); g += 4, o += 3) {
    const std::uint32_t v = table[in[g]] << 18 | table[in[g + 1]] << 12 | table[in[g + 2]] << 6 | table[in[g + 3]];
    out[o] = static_cast<std::uint8_t>(v >> 16);
    out[o + 1] = static_cast<std::uint8_t>(v >> 8);
    out[o + 2] = static_cast<std::uint8_t>(v);
  }
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(out.size() - pad);
  return out;
}

// The pairs' medians and spread as counters.
void report(benchmark::State& st, const bench::Pairs& p, const std::string& ours, const std::string& baseline) {
  p.report(st, ours, baseline);
  st.counters["lowest_ratio"] = *std::min_element(p.ratio.begin(), p.ratio.end());
  st.counters["highest_ratio"] = *std::max_element(p.ratio.begin(), p.ratio.end());
}

template <class A, class B>
void in_pairs(benchmark::State& st, A ours, B baseline, const std::string& ours_name, const std::string& base_name) {
  bench::Pairs p;
  bool ours_first = true;
  for (auto _ : st) {
    double a = 0, b = 0;
    if (ours_first) {
      a = ours();
      b = baseline();
    } else {
      b = baseline();
      a = ours();
    }
    ours_first = !ours_first;
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "failed: ours %g baseline %g\n", a, b);
      st.SkipWithError("a side failed");
      return;
    }
    st.SetIterationTime(a);
    p.add(a, b);
  }
  report(st, p, ours_name, base_name);
}

template <class F>
double seconds(F f) {
  auto t0 = std::chrono::steady_clock::now();
  bool ok = f();
  return ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() : -1;
}

void BM_Upload(benchmark::State& st) {
  auto& s = scratch();
  library::State lib{"http://127.0.0.1:1/bench"};
  const auto by_hand = s.home / "by-hand";
  fs::create_directories(by_hand / "tmp");
  sqlite3* db = nullptr;
  sqlite3_open((by_hand / "rows.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS refs (id TEXT PRIMARY KEY, path TEXT, bytes INTEGER)",
               nullptr, nullptr, nullptr);
  int n = 0;
  in_pairs(
      st,
      [&] {
        std::optional<util::Json> ref;
        double t = seconds([&] {
          auto id = library::library_upload_start(lib)->get<std::string>();
          for (const auto& piece : s.pieces)
            if (!library::library_upload_piece(lib, id, piece)) return false;
          auto r = library::library_upload_finish(lib, id, {"clip.mp4", "video/mp4", "", "", std::nullopt, std::nullopt});
          if (!r) return false;
          ref = std::move(*r);
          return true;
        });
        if (ref) {
          std::error_code ec;
          auto media = s.home / ".sorvi" / "media" / (*ref)["id"].get<std::string>() / "media.mp4";
          if (fs::file_size(media, ec) != UPLOAD) return -1.0;
          (void)library::library_request(lib, "DELETE", "/api/refs/" + (*ref)["id"].get<std::string>(), std::nullopt);
        }
        return t;
      },
      [&] {
        const auto name = "ref-" + std::to_string(n++);
        const auto tmp = by_hand / "tmp" / name;
        const auto folder = by_hand / name;
        double t = seconds([&] {
          int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (fd < 0) return false;
          for (const auto& piece : s.pieces) {
            auto bytes = decoded(piece);
            if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
          }
          bool ok = ::fsync(fd) == 0 && ::close(fd) == 0;
          fs::create_directory(folder);
          fs::rename(tmp, folder / "media.mp4");
          int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          ok = ok && dir >= 0 && ::fsync(dir) == 0;
          if (dir >= 0) ::close(dir);
          const std::string insert = "INSERT INTO refs VALUES ('" + name + "', 'media.mp4', " + std::to_string(UPLOAD) + ")";
          return ok && sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        });
        std::error_code ec;
        if (fs::file_size(folder / "media.mp4", ec) != UPLOAD) return -1.0;
        fs::remove_all(folder, ec);
        return t;
      },
      "sorvi", "by_hand");
  sqlite3_close(db);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * UPLOAD));
}

// The same bytes as a ranged answer: the file opened, read at the offset, closed.
std::string pread_at(std::uint64_t start) {
  std::string out(RANGE, '\0');
  int fd = ::open(scratch().media.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t got = 0;
  while (got < RANGE) {
    auto n = ::pread(fd, out.data() + got, RANGE - got, static_cast<off_t>(start + got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

library::MediaAnswer range_at(std::uint64_t start) {
  auto& s = scratch();
  library::MediaRequest request{"GET", s.media_path,
                                {{"range", "bytes=" + std::to_string(start) + "-" + std::to_string(start + RANGE - 1)}}};
  return library::serve(request, s.home / ".sorvi", std::string("https://sorvi.app"));
}

// Both sides' answers for `count` ranges at once, one thread each, checked against each other.
void BM_Serve4MiB(benchmark::State& st) {
  const int count = static_cast<int>(st.range(0));
  const auto want = pread_at(RANGE * 5);
  auto at_once = [&](auto read) {
    return seconds([&] {
      std::atomic<int> good{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < count; ++i) threads.emplace_back([&, i] { good += read(RANGE * static_cast<std::uint64_t>(count == 1 ? 5 : i)); });
      for (auto& t : threads) t.join();
      return good == count;
    });
  };
  in_pairs(
      st,
      [&] {
        return at_once([&](std::uint64_t start) {
          auto a = range_at(start);
          return a.status == 206 && a.body.size() == RANGE && (count > 1 || a.body == want);
        });
      },
      [&] { return at_once([&](std::uint64_t start) { return pread_at(start).size() == RANGE; }); }, "serve", "pread");
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * RANGE * count));
}

}  // namespace

BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->Iterations(9)->UseManualTime();
BENCHMARK(BM_Serve4MiB)->Arg(1)->Arg(AT_ONCE)->Unit(benchmark::kMillisecond)->Iterations(41)->UseManualTime();
BENCHMARK_MAIN();
