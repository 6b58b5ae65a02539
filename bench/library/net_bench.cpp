// library_download of a 100 MiB file from a loopback server, and `curl -o` of the same file, in pairs
// in one run; the median of the pairs' ratios is reported.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "pairs.h"
#include "library/net/net.h"
#include "net_server.h"

namespace {

namespace fs = std::filesystem;
using library::net::Ip;

// 104,857,600 bytes; both sides' files are checked against this same figure.
constexpr std::uint64_t SIZE = 100ull << 20;

// Started on the first call and then shared, so both clients download from the same server; the
// reply is the same whatever the request.
test::Server& server() {
  static test::Server s([](const test::Request&) {
    test::Reply reply{200, {{"Content-Type", "video/mp4"}}, ""};
    reply.generated = SIZE;
    return reply;
  });
  return s;
}

// The process id in the name keeps concurrent runs apart. The directory is made once, on the first
// call.
fs::path folder() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("sorvi-net-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Loopback stands for the public web here, as in the tests.
library::net::Guard loopback() {
  library::net::Guard guard;
  guard.lookup = library::net::answering([](const std::string&) -> util::Result<std::vector<Ip>> { return util::fail("no names"); });
  guard.admits = [](const Ip& ip, bool) { return ip == Ip::v4(127, 0, 0, 1); };
  return guard;
}

// Returns seconds, the unit SetIterationTime takes.
template <class F>
double timed(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The two in pairs, alternating which goes first; the time shown is library_download's.
void library_download_beside_curl(benchmark::State& state) {
  library::net::Net net(loopback());
  const fs::path file = folder() / "upload";
  // Creates the target file empty for each download, as the previous run has removed it.
  library::net::StartUpload start = [&]() -> util::Result<std::pair<std::string, fs::path>, library::store::Error> {
    std::ofstream(file).close();
    return std::pair{std::string("upload"), file};
  };
  const std::vector<library::net::Part> parts{{server().base() + "/media.mp4", std::nullopt}};
  const fs::path curl_file = folder() / "curl";
  const std::string command = "curl -s -o '" + curl_file.string() + "' " + server().base() + "/media.mp4";
  bool failed = false;
  auto ours = [&] {
    auto answer = library::net::library_download(net, start, parts, "", "");
    // fs::file_size throws when the file is missing, so it is reached only after a successful
    // answer. The size check and the removal fall inside the timed span on both sides.
    if (!answer || fs::file_size(file) != SIZE) failed = true;
    fs::remove(file);
  };
  auto curl = [&] {
    // The time includes starting a shell and curl.
    if (std::system(command.c_str()) != 0 || fs::file_size(curl_file) != SIZE) failed = true;
    fs::remove(curl_file);
  };
  bench::Pairs pairs;
  bool ours_first = true;
  for (auto _ : state) {
    double a, b;
    if (ours_first) {
      a = timed(ours);
      b = timed(curl);
    } else {
      b = timed(curl);
      a = timed(ours);
    }
    ours_first = !ours_first;
    // Checked before the pair is recorded, so a failed download never enters the ratios.
    if (failed) {
      state.SkipWithError("a download failed");
      return;
    }
    // Only our time is handed over; curl's counts in the pairs alone.
    state.SetIterationTime(a);
    pairs.add(a, b);
  }
  pairs.report(state, "library_download", "curl");
  // 21 iterations make 2,202,009,600 bytes, more than a signed 32-bit integer holds.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}

BENCHMARK(library_download_beside_curl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the benchmarks are done, since their downloads are written to this directory.
  fs::remove_all(folder());
}
