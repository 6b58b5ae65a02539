// The library commands and the media scheme under load, each beside a plain-tool baseline in the
// same run: a 200 MiB upload in 3 MiB Base64 pieces against `base64 -d` of the same text, and
// 4 MiB ranged answers (one, and 64 at once) against `dd` of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "library/library.h"
#include "library/serve.h"
#include "util/encoding.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t UPLOAD = 200u << 20;
constexpr std::size_t PIECE = 3u << 20;  // a multiple of 3: the pieces carry no padding
constexpr std::uint64_t RANGE = 4u << 20;
constexpr int AT_ONCE = 64;

struct Scratch {
  fs::path home;
  fs::path text;              // the whole upload as one Base64 text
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
    text = home / "upload.b64";
    std::ofstream out(text, std::ios::binary);
    for (std::size_t at = 0; at < bytes.size(); at += PIECE) {
      auto n = std::min(PIECE, bytes.size() - at);
      pieces.push_back(util::base64_encode(std::span<const std::uint8_t>(bytes.data() + at, n)));
      out << pieces.back();
    }
    out.close();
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

void BM_UploadInPieces(benchmark::State& st) {
  auto& s = scratch();
  library::State lib{"http://127.0.0.1:1/bench"};
  for (auto _ : st) {
    auto id = library::library_upload_start(lib)->get<std::string>();
    for (const auto& piece : s.pieces)
      if (!library::library_upload_piece(lib, id, piece)) st.SkipWithError("piece failed");
    st.PauseTiming();
    std::error_code ec;
    fs::remove(s.home / ".sorvi" / "tmp" / id, ec);
    st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * UPLOAD));
}

void BM_UploadInPiecesAndFinish(benchmark::State& st) {
  auto& s = scratch();
  library::State lib{"http://127.0.0.1:1/bench"};
  for (auto _ : st) {
    auto id = library::library_upload_start(lib)->get<std::string>();
    for (const auto& piece : s.pieces) (void)library::library_upload_piece(lib, id, piece);
    auto ref = library::library_upload_finish(lib, id, {"clip.mp4", "video/mp4", "", "", std::nullopt, std::nullopt});
    if (!ref) st.SkipWithError(ref.error().error.c_str());
    st.PauseTiming();
    if (ref) (void)library::library_request(lib, "DELETE", "/api/refs/" + (*ref)["id"].get<std::string>(), std::nullopt);
    st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * UPLOAD));
}

void BM_Base64DashD(benchmark::State& st) {
  auto& s = scratch();
  auto out = s.home / "decoded.bin";
  auto command = "base64 -d '" + s.text.string() + "' > '" + out.string() + "'";
  for (auto _ : st)
    if (std::system(command.c_str()) != 0) st.SkipWithError("base64 -d failed");
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * UPLOAD));
}

library::MediaAnswer range_at(std::uint64_t start) {
  auto& s = scratch();
  library::MediaRequest request{"GET", s.media_path,
                                {{"range", "bytes=" + std::to_string(start) + "-" + std::to_string(start + RANGE - 1)}}};
  return library::serve(request, s.home / ".sorvi", std::string("https://sorvi.app"));
}

void BM_Serve4MiB(benchmark::State& st) {
  for (auto _ : st) {
    auto a = range_at(RANGE * 5);
    if (a.status != 206 || a.body.size() != RANGE) st.SkipWithError("bad answer");
    benchmark::DoNotOptimize(a.body.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * RANGE));
}

void BM_Serve4MiB64AtOnce(benchmark::State& st) {
  for (auto _ : st) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < AT_ONCE; ++i)
      threads.emplace_back([&good, i] {
        auto a = range_at(RANGE * static_cast<std::uint64_t>(i));
        if (a.status == 206 && a.body.size() == RANGE) ++good;
      });
    for (auto& t : threads) t.join();
    if (good != AT_ONCE) st.SkipWithError("bad answer");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * RANGE * AT_ONCE));
}

std::string dd(std::uint64_t start) {
  return "dd if='" + scratch().media.string() + "' of=/dev/null bs=4M iflag=skip_bytes,count_bytes skip=" +
         std::to_string(start) + " count=" + std::to_string(RANGE) + " status=none";
}

void BM_Dd4MiB(benchmark::State& st) {
  auto command = dd(RANGE * 5);
  for (auto _ : st)
    if (std::system(command.c_str()) != 0) st.SkipWithError("dd failed");
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * RANGE));
}

void BM_Dd4MiB64AtOnce(benchmark::State& st) {
  std::string script;
  for (int i = 0; i < AT_ONCE; ++i) script += dd(RANGE * static_cast<std::uint64_t>(i)) + " & ";
  script += "wait";
  auto command = "bash -c \"" + script + "\"";
  for (auto _ : st)
    if (std::system(command.c_str()) != 0) st.SkipWithError("dd failed");
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * RANGE * AT_ONCE));
}

}  // namespace

BENCHMARK(BM_UploadInPieces)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UploadInPiecesAndFinish)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Base64DashD)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Serve4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dd4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Serve4MiB64AtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dd4MiB64AtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
