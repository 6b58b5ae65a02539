// The link fetcher's two commands: a page's text, and media streamed into a new upload.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "library/files.h"
#include "library/net/net.h"
#include "util/encoding.h"

namespace library::net {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A file written with plain descriptors, so every failure keeps the system's own error.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  util::Result<void, store::Error> open(const std::filesystem::path& path, int flags) {
    close();
    do {
      m_fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0) return util::fail(store::io_error(last_error()));
    return {};
  }

  util::Result<void, store::Error> write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::fail(store::io_error(last_error()));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  util::Result<std::string, store::Error> read_start(std::size_t limit) {
    std::string out(limit, '\0');
    std::size_t have = 0;
    while (have < limit) {
      ssize_t n = ::read(m_fd, out.data() + have, limit - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::fail(store::io_error(last_error()));
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return out;
  }

  util::Result<void, store::Error> finish() {
    int fd = m_fd;
    m_fd = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return util::fail(store::io_error(last_error()));
    return {};
  }

 private:
  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int m_fd = -1;
};

bool is_media_type(std::string_view mime) {
  return mime.starts_with("image/") || mime.starts_with("video/") || mime.starts_with("audio/") ||
         mime.starts_with("font/");
}

util::Result<std::uint64_t> unsigned_of(const util::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return util::fail("a range holds unsigned 64-bit numbers");
}

}  // namespace

std::string type_of(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-type") continue;
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if (u != '\t' && (u < 0x20 || u > 0x7e)) return {};
    }
    std::string_view type = value;
    type = type.substr(0, type.find(';'));
    constexpr std::string_view blanks = " \t\r\n\f\v";
    auto from = type.find_first_not_of(blanks);
    if (from == std::string_view::npos) return {};
    type = type.substr(from, type.find_last_not_of(blanks) - from + 1);
    std::string out(type);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return {};
}

std::string utf8_lossy(std::string_view bytes) { return util::utf8_lossy(bytes); }

util::Json PageFetch::to_json() const {
  return util::Json{{"mime", mime}, {"status", status}, {"text", text}, {"url", url}};
}

util::Result<std::vector<Part>> parts_of(const util::Json& parts) {
  if (!parts.is_array()) return util::fail("expected a list of parts");
  std::vector<Part> out;
  for (const auto& item : parts) {
    if (!item.is_object()) return util::fail("a part is an object");
    auto url = item.find("url");
    if (url == item.end() || !url->is_string()) return util::fail("a part needs its \"url\" text");
    Part part{url->get<std::string>(), std::nullopt};
    auto range = item.find("range");
    if (range != item.end() && !range->is_null()) {
      if (!range->is_array() || range->size() != 2) return util::fail("a range is a list of two numbers");
      auto first = unsigned_of((*range)[0]);
      auto count = unsigned_of((*range)[1]);
      if (!first || !count) return util::fail(first ? count.error() : first.error());
      part.range = Range{*first, *count};
    }
    out.push_back(std::move(part));
  }
  return out;
}

util::Result<PageFetch, store::Error> Net::page(std::string_view address, std::string_view referer,
                                                std::string_view accept, std::string_view agent) const {
  auto answer = get(address, referer, accept, agent);
  if (!answer) return util::fail(answer.error());
  PageFetch page;
  page.mime = type_of(answer->headers());
  page.status = answer->status();
  page.url = answer->url().href();
  if (is_media_type(page.mime)) return page;
  std::string buffer;
  for (;;) {
    auto piece = answer->read();
    if (!piece) return store::fail(502, "The page stopped loading");
    if (piece->empty()) break;
    buffer.append(*piece);
    if (buffer.size() > PAGE_LIMIT - 1) {
      buffer.resize(PAGE_LIMIT);
      break;
    }
  }
  page.text = utf8_lossy(buffer);
  return page;
}

util::Result<std::string, store::Error> Net::download(const std::filesystem::path& path, const std::vector<Part>& parts,
                                                      std::string_view referer) const {
  File file;
  if (auto opened = file.open(path, O_WRONLY | O_CREAT | O_TRUNC); !opened) return util::fail(opened.error());
  std::uint64_t total = 0;
  std::string mime;
  for (const Part& part : parts) {
    auto answer = get(part.url, referer, "*/*", "", part.range);
    if (!answer) return util::fail(answer.error());
    const long status = answer->status();
    if (status < 200 || status > 299 || (part.range && status != 206))
      return store::fail(422, "Media download failed (" + std::to_string(status) + ")");
    if (mime.empty()) mime = type_of(answer->headers());
    if (answer->declared_length() > DOWNLOAD_LIMIT - total) return store::fail(422, "Media is larger than 200 MB");
    for (;;) {
      auto piece = answer->read();
      if (!piece) return store::fail(502, "The download stopped halfway");
      if (piece->empty()) break;
      total += piece->size();
      if (total > DOWNLOAD_LIMIT) return store::fail(422, "Media is larger than 200 MB");
      if (auto written = file.write(*piece); !written) return util::fail(written.error());
    }
  }
  if (auto closed = file.finish(); !closed) return util::fail(closed.error());
  if (auto opened = file.open(path, O_RDONLY); !opened) return util::fail(opened.error());
  auto start = file.read_start(512);
  if (!start) return util::fail(start.error());
  (void)file.finish();
  auto bytes = files::Bytes(reinterpret_cast<const std::uint8_t*>(start->data()), start->size());
  if (auto sniffed = files::sniff(bytes)) mime = std::string(*sniffed);
  return mime;
}

util::Result<Started, store::Error> start_upload(store::Library& library) {
  auto id = library.start_upload();
  if (!id) return util::fail(id.error());
  auto path = library.upload_path(*id);
  if (!path) return util::fail(path.error());
  return Started{*id, *path};
}

util::Result<util::Json, store::Error> library_page(const Net& net, std::string_view url, std::string_view referer,
                                                    std::string_view accept, std::string_view agent) {
  auto page = net.page(url, referer, accept, agent);
  if (!page) return util::fail(page.error());
  return page->to_json();
}

util::Result<util::Json, store::Error> library_download(const Net& net, const StartUpload& start,
                                                        const std::vector<Part>& parts, std::string_view referer,
                                                        std::string_view kind) {
  auto upload = start();
  if (!upload) return util::fail(upload.error());
  const auto& [id, path] = *upload;
  auto mime = net.download(path, parts, referer);
  std::error_code ignored;
  if (!mime) {
    std::filesystem::remove(path, ignored);
    return util::fail(mime.error());
  }
  const bool accepted = files::kind(*mime, "").has_value() && mime->starts_with(kind);
  if (!accepted) {
    std::filesystem::remove(path, ignored);
    return util::Json{{"mime", *mime}, {"upload", nullptr}};
  }
  return util::Json{{"mime", *mime}, {"upload", id}};
}

}  // namespace library::net
