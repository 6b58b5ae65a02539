// The link fetcher's two commands: a page's text, and media streamed into a new upload.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <system_error>

#include "library/files.h"
#include "library/net/net.h"
#include "util/encoding.h"
#include "util/text.h"

namespace library::net {

namespace {

// The generic category fits because errno holds POSIX codes. Call it straight after the failing
// call, before anything else can overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A file written with plain descriptors, so every failure keeps the system's own error.
class File {
 public:
  File() = default;
  // The object owns its descriptor, so a copy would close the same number twice, perhaps after it
  // has been given to another file.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  util::Result<void, store::Error> open(const std::filesystem::path& path, int flags) {
    close();
    do {
      // O_CLOEXEC keeps the descriptor out of programs the process starts. The mode counts only
      // when O_CREAT makes the file, and the umask narrows it. A signal can interrupt the call, so
      // EINTR tries again.
      m_fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0) return util::fail(store::io_error(last_error()));
    return {};
  }

  // One call to ::write may take only part of the bytes: if 4 of 10 are taken, the view shrinks to
  // the other 6 and the loop goes on. After an error the bytes already written stay in the file.
  util::Result<void, store::Error> write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::fail(store::io_error(last_error()));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Reads from the current position until the limit or the end of the file, looping because a
  // single read may return less than was asked. A file of 20 bytes read with a limit of 512 gives
  // 20 bytes, and an empty file gives an empty string.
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

  // Closes and reports the error, unlike the destructor, because some file systems only report a
  // failed write at close. A second call does nothing and succeeds.
  util::Result<void, store::Error> finish() {
    int fd = m_fd;
    // Forgotten before the close, so that neither the destructor nor a later call can close this
    // number again. EINTR is not retried either, since the descriptor may already be released.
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

// Expects the lower-case type that type_of gives. An empty or "application/" type is not media
// here, so PageReader still reads such a body.
bool is_media_type(std::string_view mime) {
  return mime.starts_with("image/") || mime.starts_with("video/") || mime.starts_with("audio/") ||
         mime.starts_with("font/");
}

// The first test takes the full range, including values above the signed maximum. The second takes
// a number that is stored as signed but not negative. -1, 1.5 and text are refused.
util::Result<std::uint64_t> unsigned_of(const util::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return util::fail("a range holds unsigned 64-bit numbers");
}

}  // namespace

std::string type_of(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    // Names are compared exactly, which relies on Headers holding them in lower case. The first
    // content-type decides, even when its value turns out unusable and the result is empty.
    if (name != "content-type") continue;
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if (u != '\t' && (u < 0x20 || u > 0x7e)) return {};
    }
    std::string_view type = value;
    // Without a semicolon, find gives npos and substr keeps the whole value.
    type = type.substr(0, type.find(';'));
    constexpr std::string_view blanks = " \t\r\n\f\v";
    auto from = type.find_first_not_of(blanks);
    if (from == std::string_view::npos) return {};
    // For " image/png " the first kept index is 1 and the last is 9, so the length is 9 - 1 + 1 =
    // 9.
    type = type.substr(from, type.find_last_not_of(blanks) - from + 1);
    return util::text::lower(type);
  }
  return {};
}

std::string utf8_lossy(std::string_view bytes) { return util::utf8_lossy(bytes); }

util::Json PageFetch::to_json() const {
  return util::Json{{"mime", mime}, {"status", status}, {"text", text}, {"url", url}};
}

// One bad entry rejects the whole list, while an empty array is a valid, empty list. The addresses
// are taken as text here; Download::next checks each one just before fetching it.
util::Result<std::vector<Part>> parts_of(const util::Json& parts) {
  if (!parts.is_array()) return util::fail("expected a list of parts");
  std::vector<Part> out;
  for (const auto& item : parts) {
    if (!item.is_object()) return util::fail("a part is an object");
    auto url = item.find("url");
    if (url == item.end() || !url->is_string()) return util::fail("a part needs its \"url\" text");
    Part part{url->get<std::string>(), std::nullopt};
    auto range = item.find("range");
    // A null range means the same as a missing one: the whole resource is fetched.
    if (range != item.end() && !range->is_null()) {
      if (!range->is_array() || range->size() != 2) return util::fail("a range is a list of two numbers");
      auto first = unsigned_of((*range)[0]);
      auto count = unsigned_of((*range)[1]);
      if (!first || !count) return util::fail(first ? count.error() : first.error());
      // [100, 50] asks for 50 bytes from offset 100, that is bytes 100 to 149.
      part.range = Range{*first, *count};
    }
    out.push_back(std::move(part));
  }
  return out;
}

namespace {

// Waits for an asynchronous answer on a thread that is not the network thread.
template <class T>
util::Result<T, store::Error> waited(const std::function<void(Done<T>)>& begin) {
  // The promise is shared because std::function needs a copyable callable and a promise cannot be
  // copied. The callback must run exactly once: a second set_value throws, and if the callback is
  // kept but never called, get() waits forever.
  auto promise = std::make_shared<std::promise<util::Result<T, store::Error>>>();
  auto answer = promise->get_future();
  begin([promise](util::Result<T, store::Error> result) { promise->set_value(std::move(result)); });
  return answer.get();
}

// library_page's reading: the head, then the text up to 4 MiB.
class PageReader : public Receiver {
 public:
  PageReader(std::string host, Done<PageFetch> done) : m_host(std::move(host)), m_done(std::move(done)) {}

  // The status is passed on, not judged, so the body of a 404 page is read too. For media,
  // returning false skips the body, and ended() then answers with the type and an empty text.
  bool head(const Response& answer) override {
    m_page.mime = type_of(answer.headers());
    m_page.status = answer.status();
    m_page.url = answer.url().href();
    return !is_media_type(m_page.mime);
  }

  bool piece(std::string_view bytes) override {
    // Only what fits is kept, so the buffer never grows past the bound.
    m_buffer.append(bytes.substr(0, PAGE_LIMIT - m_buffer.size()));
    return m_buffer.size() < PAGE_LIMIT;
  }

  // Page text is never handed back as compressed bytes.
  bool decoded() const override { return true; }

  void failed(Failure failure) override { m_done(util::fail(Net::unanswered(failure, m_host))); }

  void ended(util::Result<void, Failure> body) override {
    // A body that broke off is an error and its partial text is dropped. A body stopped at the
    // limit is a success and arrives here without an error.
    if (!body) return m_done(store::fail(502, "The page stopped loading"));
    // The cut at the limit may fall inside a multi-byte character, whose incomplete bytes then
    // become a replacement character.
    m_page.text = utf8_lossy(m_buffer);
    m_done(std::move(m_page));
  }

 private:
  std::string m_host;
  Done<PageFetch> m_done;
  PageFetch m_page;
  std::string m_buffer;
};

// library_download's parts, one after the other, streamed into the file.
class Download : public std::enable_shared_from_this<Download> {
 public:
  Download(const Net& net, std::filesystem::path path, std::vector<Part> parts, std::string referer,
           Done<std::string> done)
      : m_net(net), m_path(std::move(path)), m_parts(std::move(parts)), m_referer(std::move(referer)),
        m_done(std::move(done)) {}

  void begin() {
    // O_TRUNC empties an existing file, so the result holds only the bytes of these parts.
    if (auto opened = m_file.open(m_path, O_WRONLY | O_CREAT | O_TRUNC); !opened) return finish(util::fail(opened.error()));
    next();
  }

 private:
  class PartReader : public Receiver {
   public:
    PartReader(std::shared_ptr<Download> job, std::string host, bool ranged)
        : m_job(std::move(job)), m_host(std::move(host)), m_ranged(ranged) {}

    bool head(const Response& answer) override {
      Download& job = *m_job;
      const long status = answer.status();
      // A ranged part must be answered with 206. A plain 200 would carry the whole resource, and
      // joining that to the other parts would spoil the file.
      if (status < 200 || status > 299 || (m_ranged && status != 206)) {
        m_error = store::Error{422, store::here("Media download failed (" + std::to_string(status) + ")")};
        return false;
      }
      // The first part that names a type decides; later parts do not replace it.
      if (job.m_mime.empty()) job.m_mime = type_of(answer.headers());
      // Refuses early when the declared length cannot fit: with 200,000,000 bytes stored,
      // 9,715,200 remain, so a declared 10,000,000 is refused. The total is within the limit
      // whenever a part starts, so the subtraction cannot wrap. A missing length counts as 0 and
      // passes, which leaves the limit to piece().
      if (answer.declared_length() > DOWNLOAD_LIMIT - job.m_total) {
        m_error = too_large();
        return false;
      }
      return true;
    }

    bool piece(std::string_view bytes) override {
      Download& job = *m_job;
      // The total runs over all parts, so many small parts cannot pass the limit together. It is
      // checked before writing, so the file stays within the limit too.
      job.m_total += bytes.size();
      if (job.m_total > DOWNLOAD_LIMIT) {
        m_error = too_large();
        return false;
      }
      if (auto written = job.m_file.write(bytes); !written) {
        m_error = written.error();
        return false;
      }
      return true;
    }

    void failed(Failure failure) override { m_job->finish(util::fail(Net::unanswered(failure, m_host))); }

    void ended(util::Result<void, Failure> body) override {
      // Checked before the body's result, because a stop that this reader asked for may arrive as
      // a success. Without this order a refused part would be skipped and the next one started.
      if (m_error) return m_job->finish(util::fail(std::move(*m_error)));
      if (!body) return m_job->finish(store::fail(502, "The download stopped halfway"));
      m_job->next();
    }

   private:
    static store::Error too_large() { return store::Error{422, store::here("Media is larger than 200 MB")}; }
    std::shared_ptr<Download> m_job;
    std::string m_host;
    bool m_ranged;
    std::optional<store::Error> m_error;
  };

  void next() {
    // Reached after the last part, or at once for an empty list, which leaves an empty file.
    if (m_at == m_parts.size()) return finish(sniffed());
    // The index moves on before the fetch starts, because the end of that fetch calls next()
    // again.
    const Part& part = m_parts[m_at++];
    auto url = m_net.check(part.url);
    if (!url) return finish(util::fail(url.error()));
    // Copied out before the address is moved into start(); the reader needs it for its error text.
    std::string host = url->hostname();
    m_net.start(std::move(*url), m_referer, "*/*", "", part.range,
                std::make_unique<PartReader>(shared_from_this(), std::move(host), part.range.has_value()));
  }

  // After the last part: the type that the file's first bytes name, else the answers' type.
  util::Result<std::string, store::Error> sniffed() {
    // The file was opened for writing only, so it is closed and opened again to be read. A failure
    // to close fails the download, since the data may not be complete.
    if (auto closed = m_file.finish(); !closed) return util::fail(closed.error());
    if (auto opened = m_file.open(m_path, O_RDONLY); !opened) return util::fail(opened.error());
    auto start = m_file.read_start(512);
    if (!start) return util::fail(start.error());
    (void)m_file.finish();
    auto bytes = files::Bytes(reinterpret_cast<const std::uint8_t*>(start->data()), start->size());
    // What the bytes show outranks what the server declared. When they show nothing known, the
    // declared type stays, and it may be empty.
    if (auto sniffed = files::sniff(bytes)) m_mime = std::string(*sniffed);
    return m_mime;
  }

  // Ends the job on success and on failure. The file is closed before the callback runs, so the
  // callback may remove or use it. No member may be touched after the call.
  void finish(util::Result<std::string, store::Error> result) {
    (void)m_file.finish();
    // The callback may drop the last reference to this job.
    auto done = std::move(m_done);
    done(std::move(result));
  }

  // Held by reference, so the client must outlive the job.
  const Net& m_net;
  std::filesystem::path m_path;
  std::vector<Part> m_parts;
  std::string m_referer;
  Done<std::string> m_done;
  File m_file;
  std::size_t m_at = 0;
  std::uint64_t m_total = 0;
  std::string m_mime;
};

}  // namespace

void Net::page(std::string_view address, std::string_view referer, std::string_view accept, std::string_view agent,
               Done<PageFetch> done) const {
  auto url = check(address);
  if (!url) return done(util::fail(url.error()));
  std::string host = url->hostname();
  start(std::move(*url), referer, accept, agent, std::nullopt,
        std::make_unique<PageReader>(std::move(host), std::move(done)));
}

util::Result<PageFetch, store::Error> Net::page(std::string_view address, std::string_view referer,
                                                std::string_view accept, std::string_view agent) const {
  return waited<PageFetch>([&](Done<PageFetch> done) { page(address, referer, accept, agent, std::move(done)); });
}

void Net::download(const std::filesystem::path& path, std::vector<Part> parts, std::string_view referer,
                   Done<std::string> done) const {
  // The job must belong to a shared_ptr before begin(), because next() calls shared_from_this().
  // Once this statement ends, only the running part's reader keeps it alive.
  std::make_shared<Download>(*this, path, std::move(parts), std::string(referer), std::move(done))->begin();
}

util::Result<std::string, store::Error> Net::download(const std::filesystem::path& path, const std::vector<Part>& parts,
                                                      std::string_view referer) const {
  return waited<std::string>([&](Done<std::string> done) { download(path, parts, referer, std::move(done)); });
}

util::Result<Started, store::Error> start_upload(store::Library& library) {
  auto id = library.start_upload();
  if (!id) return util::fail(id.error());
  auto path = library.upload_path(*id);
  if (!path) return util::fail(path.error());
  return Started{*id, *path};
}

void library_page(const Net& net, std::string_view url, std::string_view referer, std::string_view accept,
                  std::string_view agent, Done<util::Json> done) {
  net.page(url, referer, accept, agent, [done = std::move(done)](util::Result<PageFetch, store::Error> page) {
    if (!page) return done(util::fail(page.error()));
    done(page->to_json());
  });
}

void library_download(const Net& net, const StartUpload& start, std::vector<Part> parts, std::string_view referer,
                      std::string_view kind, Done<util::Json> done) {
  // The upload comes first because it provides the file path. If it fails, nothing is fetched.
  auto upload = start();
  if (!upload) return done(util::fail(upload.error()));
  auto [id, path] = std::move(*upload);
  // The callback copies the path instead of moving it: the callback is built before download()
  // reads its path argument, so a move would hand over an emptied one. The kind is copied because
  // its view may end before the answer comes.
  net.download(path, std::move(parts), referer,
               [id = std::move(id), path = path, kind = std::string(kind),
                done = std::move(done)](util::Result<std::string, store::Error> mime) {
                 std::error_code ignored;
                 if (!mime) {
                   // An error while removing the file is ignored, so the caller hears the
                   // download's own error.
                   std::filesystem::remove(path, ignored);
                   return done(util::fail(mime.error()));
                 }
                 // Two conditions must hold: files::kind knows the type, and the type starts with
                 // the wanted prefix. With the prefix "image/", a file found to be "video/mp4" is
                 // removed and answered with that type and a null upload.
                 const bool accepted = files::kind(*mime, "").has_value() && mime->starts_with(kind);
                 if (!accepted) {
                   std::filesystem::remove(path, ignored);
                   return done(util::Json{{"mime", *mime}, {"upload", nullptr}});
                 }
                 done(util::Json{{"mime", *mime}, {"upload", id}});
               });
}

util::Result<util::Json, store::Error> library_page(const Net& net, std::string_view url, std::string_view referer,
                                                    std::string_view accept, std::string_view agent) {
  return waited<util::Json>(
      [&](Done<util::Json> done) { library_page(net, url, referer, accept, agent, std::move(done)); });
}

util::Result<util::Json, store::Error> library_download(const Net& net, const StartUpload& start,
                                                        const std::vector<Part>& parts, std::string_view referer,
                                                        std::string_view kind) {
  return waited<util::Json>(
      [&](Done<util::Json> done) { library_download(net, start, parts, referer, kind, std::move(done)); });
}

}  // namespace library::net
