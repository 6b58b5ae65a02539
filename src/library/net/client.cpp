// The HTTP client on libcurl. libcurl never resolves a name, never follows a redirect and never
// uses a proxy here: each hop's address is checked, its name resolved through PublicDns, and the
// connection pinned to exactly those answers; the socket's peer is checked again when it opens.
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <climits>
#include <limits>
#include <mutex>

#include "library/net/net.h"

namespace library::net {

namespace {

using Clock = std::chrono::steady_clock;

bool is_header_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }

// Visible ASCII and tabs only: anything else is dropped rather than sent.
bool is_header_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return is_header_byte(static_cast<unsigned char>(c)); });
}

// A field value may also carry bytes from 0x80 up, but never a control character.
bool is_field_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return is_header_byte(u) || u >= 0x80;
  });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct CurlInit {
  CURLcode code;
  CurlInit() : code(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
};

CURLcode curl_ready() {
  static CurlInit init;
  return init.code;
}

}  // namespace

// Transfers that ended cleanly keep their connections open for the next fetch. A pooled pair is used
// by one fetch at a time, so no connection is ever shared between threads; a reused connection
// was checked when its socket was opened. TLS sessions are shared under locks.
struct Net::Pool {
  struct Idle {
    CURLM* multi;
    CURL* easy;
  };
  static constexpr std::size_t MAX_IDLE = 16;

  std::mutex mutex;
  std::vector<Idle> idle;
  CURLSH* share = nullptr;
  std::mutex share_mutex;

  Pool() {
    if (curl_ready() != CURLE_OK) return;
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (auto& i : idle) {
      curl_easy_cleanup(i.easy);
      curl_multi_cleanup(i.multi);
    }
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data, curl_lock_access, void* self) { static_cast<Pool*>(self)->share_mutex.lock(); }
  static void unlock(CURL*, curl_lock_data, void* self) { static_cast<Pool*>(self)->share_mutex.unlock(); }

  std::optional<Idle> take() {
    std::lock_guard lock(mutex);
    if (idle.empty()) return std::nullopt;
    Idle i = idle.back();
    idle.pop_back();
    return i;
  }

  void put(CURLM* multi, CURL* easy) {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < MAX_IDLE) {
        idle.push_back({multi, easy});
        return;
      }
    }
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

std::string range_header(const Range& range) {
  std::uint64_t count = range.count == 0 ? 1 : range.count;
  std::uint64_t last = range.first > std::numeric_limits<std::uint64_t>::max() - (count - 1)
                           ? std::numeric_limits<std::uint64_t>::max()
                           : range.first + count - 1;
  return "bytes=" + std::to_string(range.first) + "-" + std::to_string(last);
}

// One request of a fetch (one hop), and once the last hop has answered, the answer itself.
struct Response::Impl {
  const Guard* guard = nullptr;
  Net::Pool* pool = nullptr;
  Timeouts timeouts;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  CURLU* address = nullptr;
  curl_slist* request_headers = nullptr;
  curl_slist* resolve = nullptr;

  // Where the socket may go: the pinned answers of the look-up, or the literal address.
  std::vector<Ip> permitted;
  bool from_dns = false;
  bool refused = false;

  util::url::Url url;
  long status = 0;
  Headers headers;
  bool headers_done = false;
  bool activity = false;
  bool sent = false;  // the connection is up and the request on its way
  std::string pending;
  std::string piece;
  bool finished = false;
  CURLcode result = CURLE_OK;

  Impl() {
    // Both buffers keep their room for the whole answer, so pieces are never reallocated.
    pending.reserve(1 << 20);
    piece.reserve(1 << 20);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (pool && multi && easy && finished && result == CURLE_OK) {
      pool->put(multi, easy);
    } else {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
    }
    if (address) curl_url_cleanup(address);
    curl_slist_free_all(request_headers);
    curl_slist_free_all(resolve);
  }

  bool permits(const Ip& ip) const {
    return std::find(permitted.begin(), permitted.end(), ip) != permitted.end() && guard->admits(ip, from_dns);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* me = static_cast<Impl*>(self);
    std::string_view line(data, size * n);
    me->activity = true;
    if (line.starts_with("HTTP/")) {
      // A new answer (after a 1xx one): only the last one's headers count.
      me->headers.clear();
      auto space = line.find(' ');
      me->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
      return size * n;
    }
    std::string_view bare = trim(line);
    if (bare.empty()) {
      if (me->status >= 200) me->headers_done = true;
      return size * n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !me->headers.empty()) {
      me->headers.back().second += " ";
      me->headers.back().second += bare;
      return size * n;
    }
    auto colon = bare.find(':');
    if (colon == std::string_view::npos) return size * n;
    me->headers.emplace_back(lower(trim(bare.substr(0, colon))), std::string(trim(bare.substr(colon + 1))));
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* me = static_cast<Impl*>(self);
    me->activity = true;
    me->headers_done = true;
    me->pending.append(data, size * n);
    return size * n;
  }

  static int on_ready(void* self, char*, char*, int, int) {
    auto* me = static_cast<Impl*>(self);
    me->sent = true;
    me->activity = true;
    return CURL_PREREQFUNC_OK;
  }

  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto* me = static_cast<Impl*>(self);
    auto ip = purpose == CURLSOCKTYPE_IPCXN ? Ip::from(&address->addr) : std::nullopt;
    if (!ip || !me->permits(*ip)) {
      me->refused = true;
      return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype, address->protocol);
  }

  // Runs the transfer until done() holds or it ends; a wait without any data longer than the read
  // timeout fails it. Until the request goes out only the connect timeout applies, so a slow
  // connection or TLS handshake leaves the server its whole read timeout to answer.
  template <class Done>
  util::Result<void, Failure> pump(const Done& done) {
    auto last = Clock::now();
    const auto idle = std::chrono::seconds(timeouts.read_seconds);
    while (!done() && !finished) {
      int running = 0;
      activity = false;
      CURLMcode code = curl_multi_perform(multi, &running);
      if (code != CURLM_OK) return util::fail(Failure{curl_multi_strerror(code), nullptr});
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          finished = true;
          result = message->data.result;
        }
      }
      if (done() || finished) break;
      auto now = Clock::now();
      if (activity || !sent) last = now;
      if (now - last > idle) return util::fail(Failure{"the answer timed out", nullptr});
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idle - (now - last)).count();
      int numfds = 0;
      code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(left, 1, 1000)), &numfds);
      if (code != CURLM_OK) return util::fail(Failure{curl_multi_strerror(code), nullptr});
    }
    return {};
  }

  Failure transfer_failure() const {
    std::string text = curl_easy_strerror(result);
    // A connection that failed because the socket's peer was refused is a refusal.
    if (refused) return Failure::because(std::move(text), Failure::blocked());
    return Failure{std::move(text), nullptr};
  }
};

Response::Response(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

long Response::status() const { return m_impl->status; }
const Headers& Response::headers() const { return m_impl->headers; }
const util::url::Url& Response::url() const { return m_impl->url; }

std::optional<std::string> Response::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& [key, value] : m_impl->headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

std::uint64_t Response::declared_length() const {
  curl_off_t length = -1;
  if (curl_easy_getinfo(m_impl->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) return 0;
  return static_cast<std::uint64_t>(length);
}

util::Result<std::string_view, Failure> Response::read() {
  Impl& me = *m_impl;
  me.piece.clear();
  if (me.pending.empty() && !me.finished) {
    auto pumped = me.pump([&] { return !me.pending.empty(); });
    if (!pumped) return util::fail(pumped.error());
  }
  if (!me.pending.empty()) {
    std::swap(me.piece, me.pending);
    return std::string_view(me.piece);
  }
  if (me.result != CURLE_OK) return util::fail(me.transfer_failure());
  return std::string_view();
}

Net::Net(Guard guard, Timeouts timeouts)
    : m_guard(guard), m_dns(std::move(guard)), m_timeouts(timeouts), m_pool(std::make_unique<Pool>()) {}
Net::~Net() = default;

namespace {

#define SORVI_SET(option, value)                                                   \
  do {                                                                             \
    if (curl_easy_setopt(me.easy, option, value) != CURLE_OK)                      \
      return util::fail(Failure{"the request could not be set up: " #option, nullptr}); \
  } while (0)

struct Request {
  std::string referer;  // empty: none
  std::string agent;
  std::string accept;
  std::optional<Range> range;
};

// Starts one hop: checks that libcurl reads the address as we do, pins its host, sets the options.
util::Result<void, Failure> start(Response::Impl& me, const PublicDns& dns, const Request& request) {
  const util::url::Url& url = me.url;
  const std::string href = url.href(true);
  const std::string host = url.hostname();
  const auto port = url.port_or_default();
  if (!url.host || !port) return util::fail(Failure{"the address has no host", nullptr});

  me.address = curl_url();
  if (!me.address || curl_url_set(me.address, CURLUPART_URL, href.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
    return util::fail(Failure{"the address could not be handed on", nullptr});
  // The two parsers must agree on where the request goes.
  auto part = [&](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(me.address, which, &text, flags) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  };
  if (part(CURLUPART_SCHEME, 0) != url.scheme || lower(part(CURLUPART_HOST, 0)) != host ||
      part(CURLUPART_PORT, CURLU_DEFAULT_PORT) != std::to_string(*port))
    return util::fail(Failure{"the address is read differently by the HTTP library", nullptr});

  if (url.host->kind == util::url::HostKind::domain) {
    auto found = dns.resolve(host);
    if (!found) return util::fail(found.error());
    me.permitted = *found;
    me.from_dns = true;
    // A pooled handle may still hold an earlier fetch's pin for this name: drop it first.
    me.resolve = curl_slist_append(nullptr, ("-" + host + ":" + std::to_string(*port)).c_str());
    std::string entry = host + ":" + std::to_string(*port) + ":";
    for (std::size_t i = 0; i < me.permitted.size(); ++i) {
      if (i) entry += ",";
      entry += me.permitted[i].v6 ? "[" + me.permitted[i].text() + "]" : me.permitted[i].text();
    }
    me.resolve = curl_slist_append(me.resolve, entry.c_str());
  } else {
    std::string_view literal = host;
    if (literal.starts_with('[') && literal.ends_with(']')) literal = literal.substr(1, literal.size() - 2);
    auto ip = Ip::parse(literal);
    if (!ip) return util::fail(Failure{"the address has no usable host", nullptr});
    me.permitted = {*ip};
    me.from_dns = false;
  }

  if (auto idle = me.pool->take()) {
    me.multi = idle->multi;
    me.easy = idle->easy;
    curl_easy_reset(me.easy);
  } else {
    me.easy = curl_easy_init();
    me.multi = curl_multi_init();
  }
  if (!me.easy || !me.multi) return util::fail(Failure{"the HTTP library could not start a request", nullptr});
  if (me.pool->share) SORVI_SET(CURLOPT_SHARE, me.pool->share);

  SORVI_SET(CURLOPT_CURLU, me.address);
  SORVI_SET(CURLOPT_HTTPGET, 1L);
  SORVI_SET(CURLOPT_NOSIGNAL, 1L);
  SORVI_SET(CURLOPT_PROTOCOLS_STR, "http,https");
  SORVI_SET(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  SORVI_SET(CURLOPT_FOLLOWLOCATION, 0L);
  SORVI_SET(CURLOPT_AUTOREFERER, 0L);
  // No proxy, also none from the environment: a proxy would resolve the name itself.
  SORVI_SET(CURLOPT_PROXY, "");
  SORVI_SET(CURLOPT_NOPROXY, "*");
  SORVI_SET(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  SORVI_SET(CURLOPT_SSL_VERIFYPEER, 1L);
  SORVI_SET(CURLOPT_SSL_VERIFYHOST, 2L);
  SORVI_SET(CURLOPT_CONNECTTIMEOUT, me.timeouts.connect_seconds);
  if (me.resolve) SORVI_SET(CURLOPT_RESOLVE, me.resolve);
  SORVI_SET(CURLOPT_OPENSOCKETFUNCTION, &Response::Impl::on_open);
  SORVI_SET(CURLOPT_OPENSOCKETDATA, &me);
  SORVI_SET(CURLOPT_PREREQFUNCTION, &Response::Impl::on_ready);
  SORVI_SET(CURLOPT_PREREQDATA, &me);
  SORVI_SET(CURLOPT_HEADERFUNCTION, &Response::Impl::on_header);
  SORVI_SET(CURLOPT_HEADERDATA, &me);
  SORVI_SET(CURLOPT_WRITEFUNCTION, &Response::Impl::on_body);
  SORVI_SET(CURLOPT_WRITEDATA, &me);

  SORVI_SET(CURLOPT_USERAGENT, request.agent.c_str());
  if (!request.referer.empty()) SORVI_SET(CURLOPT_REFERER, request.referer.c_str());

  // "Accept;" sends the header with an empty value; "Accept:" would remove it, and so would a value
  // of blanks only, which reads as empty anyway.
  const bool blank = request.accept.find_first_not_of(" \t") == std::string::npos;
  me.request_headers = curl_slist_append(nullptr, blank ? "Accept;" : ("Accept: " + request.accept).c_str());
  if (request.range) me.request_headers = curl_slist_append(me.request_headers, ("Range: " + range_header(*request.range)).c_str());
  // libcurl would otherwise ask for "100-continue" handshakes and the like on its own.
  me.request_headers = curl_slist_append(me.request_headers, "Expect:");
  SORVI_SET(CURLOPT_HTTPHEADER, me.request_headers);

  if (curl_multi_add_handle(me.multi, me.easy) != CURLM_OK)
    return util::fail(Failure{"the HTTP library could not start a request", nullptr});
  return {};
}

#undef SORVI_SET

}  // namespace

util::Result<Response, Failure> Net::fetch(const util::url::Url& url, std::string_view referer,
                                           std::string_view accept, std::string_view agent,
                                           std::optional<Range> range) const {
  if (curl_ready() != CURLE_OK) return util::fail(Failure{"the HTTP library could not start", nullptr});
  if (!is_field_value(accept)) return util::fail(Failure{"the accept text is no valid header value", nullptr});
  Request request;
  request.accept = accept;
  if (!referer.empty() && is_header_text(referer)) request.referer = referer;
  request.agent = !agent.empty() && is_header_text(agent) ? std::string(agent) : std::string(BROWSER_UA);
  request.range = range;

  util::url::Url current = url;
  for (int requested = 1;; ++requested) {
    auto me = std::make_unique<Response::Impl>();
    me->guard = &m_guard;
    me->pool = m_pool.get();
    me->timeouts = m_timeouts;
    me->url = current;
    auto started = start(*me, m_dns, request);
    if (!started) return util::fail(started.error());
    auto answered = me->pump([&] { return me->headers_done; });
    if (!answered) return util::fail(answered.error());
    if (!me->headers_done) {
      if (me->result != CURLE_OK) return util::fail(me->transfer_failure());
      return util::fail(Failure{"the server sent no answer", nullptr});
    }
    std::optional<std::string> location;
    if (is_redirect(me->status)) {
      for (const auto& [key, value] : me->headers) {
        if (key == "location") {
          location = value;
          break;
        }
      }
    }
    // An answer that is not a redirect, or one whose target cannot be read, is the answer.
    auto target = location ? util::url::parse(*location, &current) : util::Result<util::url::Url>(util::fail("none"));
    if (!target) return Response(std::move(me));
    if (requested >= MAX_REQUESTS) return util::fail(Failure{"Too many redirects", nullptr});
    if (!m_guard.allowed(*target)) return util::fail(Failure::blocked());
    current = std::move(*target);
  }
}

util::Result<Response, store::Error> Net::get(std::string_view address, std::string_view referer,
                                              std::string_view accept, std::string_view agent,
                                              std::optional<Range> range) const {
  auto url = util::url::parse(address);
  if (!url) return store::fail(422, "This is not a valid link");
  if (!m_guard.allowed(*url)) return store::fail(422, BLOCKED_TEXT);
  const std::string host = url->hostname();
  auto answer = fetch(*url, referer, accept, agent, range);
  if (!answer) {
    if (is_blocked(answer.error())) return store::fail(422, BLOCKED_TEXT);
    return store::fail(502, "No answer from " + host);
  }
  return std::move(*answer);
}

util::Result<std::shared_ptr<const Net>, store::Error> net() {
  static std::mutex mutex;
  static std::shared_ptr<const Net> NET;
  {
    std::lock_guard lock(mutex);
    if (NET) return NET;
  }
  if (curl_ready() != CURLE_OK) return store::fail(500, "Could not start a download");
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  // Restricting protocols by name needs libcurl 7.85.
  if (!version || version->version_num < 0x075500) return store::fail(500, "Could not start a download");
  auto built = std::make_shared<const Net>();
  std::lock_guard lock(mutex);
  if (!NET) NET = std::move(built);
  return NET;
}

}  // namespace library::net
