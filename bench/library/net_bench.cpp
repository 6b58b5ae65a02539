// library_download of a 100 MiB file from a loopback server, and `curl -o` of the same file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "library/net/net.h"
#include "net_server.h"

namespace {

namespace fs = std::filesystem;
using library::net::Ip;

constexpr std::uint64_t SIZE = 100ull << 20;

test::Server& server() {
  static test::Server s([](const test::Request&) {
    test::Reply reply{200, {{"Content-Type", "video/mp4"}}, ""};
    reply.generated = SIZE;
    return reply;
  });
  return s;
}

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

void library_download(benchmark::State& state) {
  library::net::Net net(loopback());
  const fs::path file = folder() / "upload";
  library::net::StartUpload start = [&]() -> util::Result<std::pair<std::string, fs::path>, library::store::Error> {
    std::ofstream(file).close();
    return std::pair{std::string("upload"), file};
  };
  const std::vector<library::net::Part> parts{{server().base() + "/media.mp4", std::nullopt}};
  for (auto _ : state) {
    auto answer = library::net::library_download(net, start, parts, "", "");
    if (!answer) state.SkipWithError(answer.error().error.c_str());
    fs::remove(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}

void curl_o(benchmark::State& state) {
  const fs::path file = folder() / "curl";
  const std::string command = "curl -s -o '" + file.string() + "' " + server().base() + "/media.mp4";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    fs::remove(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}

BENCHMARK(library_download)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(curl_o)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(folder());
}
