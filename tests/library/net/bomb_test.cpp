// A hostile server's compressed bodies: a few MiB on the wire that decode to about 4 GiB of zeros.
// The fetch stops at its bound while it decodes, so the process's peak memory stays near the
// bound whatever the coding. ctest runs each case in a process of its own; the peak is read from
// the kernel's count for this process, reset before the fetch.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "library/net/net.h"
#include "net_server.h"

namespace library::net {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::Request;
using test::Server;

constexpr std::uint64_t MiB = 1 << 20;
constexpr int ROUNDS = 4096;  // 1 MiB of zeros each
#ifdef __SANITIZE_ADDRESS__
// The address sanitizer keeps freed memory aside (256 MiB) and maps its own: still far below the
// gigabytes a body decoded whole takes.
constexpr std::uint64_t SANITIZER = 512 * MiB;
#else
constexpr std::uint64_t SANITIZER = 0;
#endif

// A compressed stream of zeros: `first` starts it (with the header), `more` may then be repeated
// any number of times, each adding 1 MiB of zeros; the stream is never finished.
struct Bomb {
  std::string first, more;
};

// One step of a compressor: what it gives for `in` with `flush`.
std::string deflated(z_stream& z, std::string in, int flush) {
  std::string out(in.size() + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
  out.resize(out.size() - z.avail_out);
  return out;
}

Bomb bomb(bool gzip) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, gzip ? 31 : 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  Bomb b;
  b.first = deflated(z, std::string(MiB, '\0'), Z_SYNC_FLUSH);
  b.more = deflated(z, std::string(MiB, '\0'), Z_SYNC_FLUSH);
  deflateEnd(&z);
  return b;
}

std::string chunk(std::string_view bytes) {
  std::ostringstream out;
  out << std::hex << bytes.size() << "\r\n" << bytes << "\r\n";
  return out.str();
}

// The kernel's figures for this process, in bytes.
std::uint64_t status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  ADD_FAILURE() << "no " << key << " in /proc/self/status";
  return 0;
}

// Starts the peak count afresh; the resident size it starts from.
std::uint64_t reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}

struct Coding {
  const char* name;
  std::string header;  // how the server says its body is coded
  bool gzip;           // gzip's frame, else zlib's ("deflate")
  bool chunked;
  friend void PrintTo(const Coding& c, std::ostream* os) { *os << c.name; }
};

const std::vector<Coding> CODINGS = {
    {"transfer_gzip", "Transfer-Encoding: gzip, chunked", true, true},
    {"transfer_deflate", "Transfer-Encoding: deflate, chunked", false, true},
    {"content_gzip", "Content-Encoding: gzip", true, false},
    {"content_deflate", "Content-Encoding: deflate", false, false},
};

Reply bomb_reply(const Coding& coding, const std::string& type) {
  Reply reply;
  reply.declare_length = false;
  reply.headers = {{"Content-Type", type}};
  const auto colon = coding.header.find(':');
  reply.headers.emplace_back(coding.header.substr(0, colon), coding.header.substr(colon + 2));
  const Bomb b = bomb(coding.gzip);
  reply.stream = [b, chunked = coding.chunked](const std::function<bool(std::string_view)>& send) {
    auto framed = [&](const std::string& bytes) { return send(chunked ? chunk(bytes) : bytes); };
    if (!framed(b.first)) return;
    for (int i = 0; i < ROUNDS; ++i) {
      if (!framed(b.more)) return;
    }
  };
  return reply;
}

Guard loopback() {
  Guard guard;
  guard.lookup = answering([](const std::string&) -> util::Result<std::vector<Ip>> { return util::fail("none"); });
  guard.admits = [](const Ip& ip, bool) { return ip == Ip::v4(127, 0, 0, 1); };
  return guard;
}

class NetBomb : public ::testing::TestWithParam<Coding> {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() / ("sorvi-bomb-" + std::to_string(::getpid()));
    fs::remove_all(m_root);
    auto opened = store::Library::open(m_root, "http://media.invalid/");
    ASSERT_TRUE(opened) << opened.error().error;
    m_library.emplace(std::move(*opened));
    // The client and the TLS library settle in before the count starts.
    Server warm([](const Request&) { return Reply{200, {{"Content-Type", "text/plain"}}, "warm"}; });
    ASSERT_TRUE(m_net.page(warm.base() + "/", "", "*/*", ""));
  }
  void TearDown() override {
    m_library.reset();
    fs::remove_all(m_root);
  }

  fs::path m_root;
  std::optional<store::Library> m_library;
  Net m_net{loopback()};
};

TEST_P(NetBomb, PageStopsAtItsBoundWhileDecoding) {
  Server server([](const Request&) { return bomb_reply(GetParam(), "text/html"); });
  const std::uint64_t before = reset_peak();
  auto page = library_page(m_net, server.base() + "/", "", "text/html", "");
  const std::uint64_t peak = status_kib("VmHWM");
  ASSERT_TRUE(page) << page.error().error;
  EXPECT_EQ((*page)["status"], 200);
  const auto text = (*page)["text"].get<std::string>();
  EXPECT_EQ(text.size(), PAGE_LIMIT);
  EXPECT_EQ(text.find_first_not_of('\0'), std::string::npos) << "the decoded zeros, not the compressed bytes";
  // The text is held a few times over on its way out (buffer, UTF-8 copy, JSON); never the body.
  EXPECT_LT(peak - before, 4 * PAGE_LIMIT + 8 * MiB + SANITIZER) << "peak grew by " << (peak - before) / MiB << " MiB";
}

TEST_P(NetBomb, DownloadStopsAtItsBoundWhileDecoding) {
  const Coding& coding = GetParam();
  Server server([](const Request&) { return bomb_reply(GetParam(), "video/mp4"); });
  StartUpload start = [this] { return start_upload(*m_library); };
  const std::uint64_t before = reset_peak();
  auto outcome = library_download(m_net, start, {Part{server.base() + "/", std::nullopt}}, "", "video");
  const std::uint64_t peak = status_kib("VmHWM");
  if (coding.chunked) {
    // Transfer codings are undone: 4 GiB of media, refused at 200 MiB.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().status, 422);
    EXPECT_EQ(outcome.error().error, "Media is larger than 200 MB");
  } else {
    // Media keep their content coding, as sent: a few MiB of compressed bytes.
    ASSERT_TRUE(outcome) << outcome.error().error;
  }
  EXPECT_TRUE(fs::is_empty(m_root / "tmp") || !coding.chunked);
  // Streamed to the file: nothing of the body is held.
  EXPECT_LT(peak - before, 8 * MiB + SANITIZER) << "peak grew by " << (peak - before) / MiB << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Codings, NetBomb, ::testing::ValuesIn(CODINGS),
                         [](const auto& info) { return std::string(info.param.name); });

// A page sent compressed although identity was asked for is read as its text.
TEST(NetCoding, PagesAskForIdentityAndDecodeWhatComesAnyway) {
  Net net{loopback()};
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string gz = deflated(z, "<p>hello</p>", Z_FINISH);
  deflateEnd(&z);
  Server server([&](const Request&) {
    return Reply{200, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, gz};
  });
  auto page = net.page(server.base() + "/", "", "text/html", "");
  ASSERT_TRUE(page) << page.error().error;
  EXPECT_EQ(page->text, "<p>hello</p>");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].at("accept-encoding"), "identity");
}

}  // namespace
}  // namespace library::net
