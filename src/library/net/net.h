#pragma once
// The link fetcher: fetches pages and media that the page names, but only from public addresses.
//
// Every fetch goes through the guard: the address text is checked before the request, every host
// name is resolved here (never by the HTTP library) and only public answers are handed on, the
// socket's peer is checked again when it is opened, and redirects are followed here, one checked
// hop at a time.
//
// All transfers of a client run on its one network thread, and name look-ups run without blocking
// it, on the process's one resolver thread (c-ares, any number at once, shared by every client): a
// fetch costs the thread that asked for it nothing while it waits. The asynchronous forms call
// their `done` on the network thread (on the calling thread when the address is refused at once);
// keep it short and hand heavy work on to another thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/store.h"
#include "util/json.h"
#include "util/result.h"
#include "util/url.h"

struct sockaddr;

namespace library::net {

inline constexpr std::string_view BLOCKED_TEXT =
    "This link points to a private or local network address, which sorvi does not fetch";
inline constexpr std::string_view BROWSER_UA =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0 Safari/537.36";
inline constexpr std::array<std::string_view, 8> LOCAL_SUFFIXES = {
    "lan", "corp", "arpa", "local", "internal", "intranet", "localhost", "localdomain"};

inline constexpr std::uint64_t PAGE_LIMIT = 4'194'304;        // 4 MiB of page text
inline constexpr std::uint64_t DOWNLOAD_LIMIT = 209'715'200;  // 200 MiB of media
inline constexpr int MAX_REQUESTS = 6;                        // the first request and five redirects

// One IP address of either family.
struct Ip {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first four bytes

  static Ip v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // Dotted decimal IPv4 or IPv6 text (no brackets); nothing for anything else.
  static std::optional<Ip> parse(std::string_view text);
  static std::optional<Ip> from(const sockaddr* address);
  std::string text() const;  // "1.2.3.4", "2a00::1"
  bool operator==(const Ip&) const = default;
};

// Whether the address is public. from_dns: the address came from a name look-up.
bool is_public(const Ip& ip, bool from_dns);
// Whether the address is one of this computer's own (an address of one of its network interfaces).
bool is_own(const Ip& ip);

// Whether an address parsed by the URL standard may be fetched, by its text alone.
bool allowed(const util::url::Url& url);

// The refusal of an address that is not public.
struct Blocked {};

// An error of the client: a refusal or a text, with the error that caused it, if any.
struct Failure {
  std::optional<std::string> text;  // empty: the failure is a Blocked
  std::shared_ptr<const Failure> cause;

  static Failure blocked() { return Failure{}; }
  static Failure because(std::string text, Failure cause);
  std::string message() const;
};
bool is_blocked(const Failure& failure);

// A name look-up: it starts the look-up and calls `answer` once, from any thread, when it is done.
using Found = util::Result<std::vector<Ip>>;
using Answer = std::function<void(Found)>;
using Lookup = std::function<void(const std::string& host, Answer answer)>;
// A look-up that answers at once on the calling thread.
Lookup answering(std::function<Found(const std::string& host)> answer);
// The system's look-up: the name servers and hosts file of the system's resolver configuration,
// asked from a thread of its own with any number of look-ups at once. A server that never
// answers ends its look-up after two tries (5 s, then 10 s).
void system_lookup(const std::string& host, Answer answer);
// Tests: the name servers ("127.0.0.1:5300", comma-separated) that the system look-up asks from
// now on, and how long its first try waits, in place of the system's configuration. Look-ups in
// flight end with an error.
void use_name_servers(const std::string& servers, std::chrono::milliseconds try_timeout);

// What the client trusts: the system's name look-up and the address test. Guard::system() is the
// real one; tests hand in their own so that loopback servers can stand for the public web.
struct Guard {
  Lookup lookup;
  std::function<bool(const Ip& ip, bool from_dns)> admits;

  static Guard system();
  // The address rule with this guard's address test in place of is_public.
  bool allowed(const util::url::Url& url) const;
};

// The resolver of every host name: the guard's look-up, keeping only the admitted answers.
class PublicDns {
 public:
  using Resolved = util::Result<std::vector<Ip>, Failure>;
  explicit PublicDns(Guard guard) : m_guard(std::move(guard)) {}
  // The public addresses of the name in the look-up's order; a Blocked when there is none. `done`
  // is called once, from the thread that the look-up answers on.
  void resolve(const std::string& host, std::function<void(Resolved)> done) const;
  // The same, waited for.
  Resolved resolve(const std::string& host) const;

 private:
  Guard m_guard;
};

// One byte range: the first byte and the number of bytes (0 counts as 1).
struct Range {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};
std::string range_header(const Range& range);  // "bytes=100-149"

using Headers = std::vector<std::pair<std::string, std::string>>;  // names in lower case

// An answer's status line and headers, as they have arrived.
class Response {
 public:
  Response(long status, Headers headers, util::url::Url url, std::uint64_t declared_length)
      : m_status(status), m_headers(std::move(headers)), m_url(std::move(url)), m_declared(declared_length) {}

  long status() const { return m_status; }
  const Headers& headers() const { return m_headers; }
  std::optional<std::string> header(std::string_view name) const;  // the first of that name
  const util::url::Url& url() const { return m_url; }  // the final address, after all redirects
  std::uint64_t declared_length() const { return m_declared; }  // Content-Length, 0 when none

 private:
  long m_status;
  Headers m_headers;
  util::url::Url m_url;
  std::uint64_t m_declared;
};

// What one fetch tells as it goes, on the network thread, in this order: head() once the last hop
// has answered, then piece() for each part of the body while it is wanted (each as it is decoded,
// a few KiB at most, so a receiver that counts its pieces bounds what is decoded), and last exactly one of
// failed() (no answer came) or ended() (after the head). A fetch that cannot even start fails at
// once, on the calling thread.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // False when the body is not wanted.
  virtual bool head(const Response& answer) = 0;
  // The next part of the body; false to stop reading.
  virtual bool piece(std::string_view bytes) = 0;
  // No answer: the failure as the client reports it.
  virtual void failed(Failure failure) = 0;
  // After the head: the body was read to its end or as far as it was wanted, or it broke off.
  virtual void ended(util::Result<void, Failure> body) = 0;
  // Whether the body is wanted without its content coding (gzip and the like, decoded as it
  // arrives); otherwise its bytes come as sent. Transfer codings are always undone.
  virtual bool decoded() const { return false; }
};

// Timeouts of the client; a test may shorten them.
struct Timeouts {
  long connect_seconds = 15;
  long read_seconds = 30;  // the longest wait for the next part of an answer
};

struct PageFetch {
  std::string mime;
  long status = 0;
  std::string text;
  std::string url;
  util::Json to_json() const;
};

struct Part {
  std::string url;
  std::optional<Range> range;
};

template <class T>
using Done = std::function<void(util::Result<T, store::Error>)>;
// The page's "parts" list; the reason why it cannot be read otherwise.
util::Result<std::vector<Part>> parts_of(const util::Json& parts);

// The HTTP client of the process. Shared by all fetches; safe to use from several threads at once.
// The forms that wait must not be called from its network thread.
class Net {
 public:
  explicit Net(Guard guard = Guard::system(), Timeouts timeouts = {});
  ~Net();  // ends the fetches still running (each hears of it) and stops the network thread
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // The address text as get() takes it: parsed and allowed by the guard, or the error to answer.
  util::Result<util::url::Url, store::Error> check(std::string_view address) const;
  // The error get() answers for a fetch of `host` that got no answer.
  static store::Error unanswered(const Failure& failure, const std::string& host);

  // Starts one guarded GET of an address that check() passed. Does not judge the status.
  void start(util::url::Url url, std::string_view referer, std::string_view accept, std::string_view agent,
             std::optional<Range> range, std::unique_ptr<Receiver> receiver) const;

  // One guarded GET, waited for until the head has arrived (the body is not read).
  util::Result<Response, store::Error> get(std::string_view address, std::string_view referer,
                                           std::string_view accept, std::string_view agent,
                                           std::optional<Range> range = std::nullopt) const;
  // The lower form: the failure as the client reports it.
  util::Result<Response, Failure> fetch(const util::url::Url& url, std::string_view referer,
                                        std::string_view accept, std::string_view agent,
                                        std::optional<Range> range) const;

  // The page's text (up to 4 MiB), final address, status and type.
  void page(std::string_view address, std::string_view referer, std::string_view accept, std::string_view agent,
            Done<PageFetch> done) const;
  util::Result<PageFetch, store::Error> page(std::string_view address, std::string_view referer,
                                             std::string_view accept, std::string_view agent) const;
  // Fetches the parts into the file, joined in order; gives the media type.
  void download(const std::filesystem::path& file, std::vector<Part> parts, std::string_view referer,
                Done<std::string> done) const;
  util::Result<std::string, store::Error> download(const std::filesystem::path& file, const std::vector<Part>& parts,
                                                   std::string_view referer) const;

  const Guard& guard() const { return m_guard; }

  struct Loop;

 private:
  Guard m_guard;
  PublicDns m_dns;
  Timeouts m_timeouts;
  std::unique_ptr<Loop> m_loop;  // the network thread, its transfers and idle connections
};

// The shared client, built on first use; "Could not start a download" (500) when it cannot be.
util::Result<std::shared_ptr<const Net>, store::Error> net();
// Tests: the client that net() hands out from now on (one whose guard lets loopback stand for the
// public web). The one it replaces lives on while fetches still use it.
void set_shared(std::shared_ptr<const Net> client);

// The media type of an answer's headers: 'Text/HTML; charset=UTF-8' gives 'text/html'.
std::string type_of(const Headers& headers);

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD (util::utf8_lossy).
std::string utf8_lossy(std::string_view bytes);

// Starts an upload and gives its id and file path, with the library's lock held only meanwhile.
using Started = std::pair<std::string, std::filesystem::path>;
using StartUpload = std::function<util::Result<Started, store::Error>()>;
// What StartUpload runs on the open library: a new upload and the path of its file.
util::Result<Started, store::Error> start_upload(store::Library& library);

// The command bodies. `library_page` answers a PageFetch; `library_download` a DownloadOutcome
// ({"mime", "upload"}). A refused kind is no error: "upload" is null and the file is gone. The
// forms with `done` return at once and answer on the network thread.
void library_page(const Net& net, std::string_view url, std::string_view referer, std::string_view accept,
                  std::string_view agent, Done<util::Json> done);
void library_download(const Net& net, const StartUpload& start, std::vector<Part> parts, std::string_view referer,
                      std::string_view kind, Done<util::Json> done);
util::Result<util::Json, store::Error> library_page(const Net& net, std::string_view url,
                                                    std::string_view referer, std::string_view accept,
                                                    std::string_view agent);
util::Result<util::Json, store::Error> library_download(const Net& net, const StartUpload& start,
                                                        const std::vector<Part>& parts,
                                                        std::string_view referer, std::string_view kind);

}  // namespace library::net
