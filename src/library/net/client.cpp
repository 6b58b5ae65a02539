// The HTTP client on libcurl's multi interface: one network thread drives every transfer of the
// client. libcurl never resolves a name, never follows a redirect and never uses a proxy here:
// each hop's address is checked, its name resolved through PublicDns (without blocking the
// thread), and the connection pinned to exactly those answers; the socket's peer is checked again
// when it opens.
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "library/net/net.h"
#include "util/curl_global.h"
#include "util/text.h"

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

using util::text::lower;

// Header text: blanks before, blanks and the line's end after.
std::string_view trim(std::string_view text) { return util::text::trim_end(util::text::trim_start(text), " \t\r\n"); }

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Request {
  std::string referer;  // empty: none
  std::string agent;
  std::string accept;
  std::optional<Range> range;
  bool decoded = false;  // the receiver wants the body without its content coding
};

// How much of a redirect's own body is drained before its connection is dropped instead.
constexpr std::uint64_t UNWANTED_BODY = 1 << 20;

}  // namespace

std::string range_header(const Range& range) {
  std::uint64_t count = range.count == 0 ? 1 : range.count;
  std::uint64_t last = range.first > std::numeric_limits<std::uint64_t>::max() - (count - 1)
                           ? std::numeric_limits<std::uint64_t>::max()
                           : range.first + count - 1;
  return "bytes=" + std::to_string(range.first) + "-" + std::to_string(last);
}

std::optional<std::string> Response::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& [key, value] : m_headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

// The network thread and everything it owns. Only the mailbox is touched by other threads.
struct Net::Loop {
  // Jobs for the network thread. It outlives the loop as long as a look-up still holds it, so a
  // late answer finds it closed and is dropped.
  struct Mailbox {
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    CURLM* multi = nullptr;
    bool closed = false;

    // False when the loop has stopped (the job is dropped).
    bool post(std::function<void()> job) {
      {
        std::lock_guard lock(mutex);
        if (closed) return false;
        jobs.push_back(std::move(job));
        curl_multi_wakeup(multi);
      }
      return true;
    }
  };

  // One fetch: the hops of its redirects and, once the last hop has answered, its body.
  struct Fetch {
    Loop* loop = nullptr;
    std::uint64_t id = 0;
    Request request;
    util::url::Url url;
    int requested = 0;
    std::unique_ptr<Receiver> receiver;

    // The hop in flight.
    CURL* easy = nullptr;
    CURLU* address = nullptr;
    curl_slist* request_headers = nullptr;
    curl_slist* resolve = nullptr;
    std::vector<Ip> permitted;  // where the socket may go: the pinned answers, or the literal address
    bool from_dns = false;
    bool refused = false;
    long status = 0;
    Headers headers;
    bool head_ready = false;  // the last header line has arrived
    bool head_told = false;   // the receiver has heard of it
    bool reading = false;     // the receiver wants the body
    bool sent = false;        // the connection is up and the request on its way
    bool stopped = false;     // the receiver wants no more: libcurl was told to stop
    std::uint64_t unwanted = 0;  // body bytes of an answer that is not the last hop's
    Clock::time_point last;   // the last sign of life once sent
    bool finished = false;
    CURLcode result = CURLE_OK;
    bool dirty = false;  // something arrived: the loop looks at it after this round
    bool over = false;

    Fetch() = default;
    Fetch(const Fetch&) = delete;
    Fetch& operator=(const Fetch&) = delete;
    ~Fetch() { drop_hop(); }

    void drop_hop() {
      if (easy) {
        curl_multi_remove_handle(loop->multi, easy);
        curl_easy_cleanup(easy);
      }
      easy = nullptr;
      if (address) curl_url_cleanup(address);
      address = nullptr;
      curl_slist_free_all(request_headers);
      request_headers = nullptr;
      curl_slist_free_all(resolve);
      resolve = nullptr;
      status = 0;
      headers.clear();
      head_ready = head_told = reading = sent = refused = finished = stopped = false;
      unwanted = 0;
      result = CURLE_OK;
    }

    void touched() {
      if (!dirty) {
        dirty = true;
        loop->dirty.push_back(this);
      }
    }

    bool permits(const Ip& ip) const {
      return std::find(permitted.begin(), permitted.end(), ip) != permitted.end() &&
             loop->guard->admits(ip, from_dns);
    }

    Failure transfer_failure() const {
      std::string text = curl_easy_strerror(result);
      // A connection that failed because the socket's peer was refused is a refusal.
      if (refused) return Failure::because(std::move(text), Failure::blocked());
      return Failure{std::move(text), nullptr};
    }

    static size_t on_header(char* data, size_t size, size_t n, void* self) {
      auto* me = static_cast<Fetch*>(self);
      std::string_view line(data, size * n);
      me->last = Clock::now();
      if (line.starts_with("HTTP/")) {
        // A new answer (after a 1xx one): only the last one's headers count.
        me->headers.clear();
        auto space = line.find(' ');
        me->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        return size * n;
      }
      std::string_view bare = trim(line);
      if (bare.empty()) {
        if (me->status >= 200 && !me->head_ready) {
          me->head_ready = true;
          me->touched();
          // The last hop's head goes to the receiver before any of the body, so that every piece
          // can go straight on as libcurl decodes it and nothing piles up here.
          if (!me->loop->redirect_target(*me)) {
            me->loop->tell_head(*me);
            if (!me->reading) {
              me->stopped = true;
              return 0;
            }
          }
        }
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

    // Each piece as libcurl has it, decoded: it is handed on at once and counted by the receiver
    // there, so a compressed body is stopped at the receiver's bound while it is being decoded.
    static size_t on_body(char* data, size_t size, size_t n, void* self) {
      auto* me = static_cast<Fetch*>(self);
      me->last = Clock::now();
      if (!me->head_told) {
        // A redirect's own body: never read, only drained for a while to keep the connection.
        me->unwanted += size * n;
        return me->unwanted > UNWANTED_BODY ? 0 : size * n;
      }
      if (!me->reading || me->stopped) return 0;
      if (!me->receiver->piece(std::string_view(data, size * n))) {
        me->reading = false;
        me->stopped = true;
        me->touched();
        return 0;
      }
      return size * n;
    }

    static int on_ready(void* self, char*, char*, int, int) {
      auto* me = static_cast<Fetch*>(self);
      me->sent = true;
      me->last = Clock::now();
      return CURL_PREREQFUNC_OK;
    }

    static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address) {
      auto* me = static_cast<Fetch*>(self);
      auto ip = purpose == CURLSOCKTYPE_IPCXN ? Ip::from(&address->addr) : std::nullopt;
      if (!ip || !me->permits(*ip)) {
        me->refused = true;
        return CURL_SOCKET_BAD;
      }
      return socket(address->family, address->socktype, address->protocol);
    }
  };

  const Guard* guard;
  const PublicDns* dns;
  Timeouts timeouts;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::unordered_map<std::uint64_t, std::unique_ptr<Fetch>> fetches;
  std::vector<Fetch*> dirty;
  std::uint64_t next_id = 1;
  bool stopping = false;  // network thread only
  std::thread thread;

  Loop(const Guard* g, const PublicDns* d, Timeouts t) : guard(g), dns(d), timeouts(t) {
    if (util::curl::ready()) multi = curl_multi_init();
    if (!multi) {
      mailbox->closed = true;
      return;
    }
    mailbox->multi = multi;
    share = curl_share_init();
    // TLS sessions are kept for the next connection to the same server.
    if (share) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    thread = std::thread([this] { run(); });
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  ~Loop() {
    if (!thread.joinable()) return;
    mailbox->post([this] { stopping = true; });
    thread.join();
    {
      std::lock_guard lock(mailbox->mutex);
      mailbox->jobs.clear();
    }
    if (share) curl_share_cleanup(share);
    curl_multi_cleanup(multi);
  }

  // ---- the thread ------------------------------------------------------------------------------

  void run() {
    while (!stopping) {
      drain();
      if (stopping) break;
      int running = 0;
      CURLMcode code = curl_multi_perform(multi, &running);
      if (code != CURLM_OK) std::fprintf(stderr, "sorvi: the network loop: %s\n", curl_multi_strerror(code));
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        Fetch* fetch = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &fetch);
        if (!fetch) continue;
        fetch->finished = true;
        fetch->result = message->data.result;
        fetch->touched();
      }
      serve();
      const auto wait = check_silence();
      long curl_wait = -1;
      curl_multi_timeout(multi, &curl_wait);
      long wait_ms = static_cast<long>(std::min<long long>(wait.count(), 1000));
      if (curl_wait >= 0) wait_ms = std::min(wait_ms, curl_wait);
      int ready = 0;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max(0L, wait_ms)), &ready);
    }
    {
      std::lock_guard lock(mailbox->mutex);
      mailbox->closed = true;
    }
    // Whatever is still running hears that the client stopped.
    std::vector<Fetch*> left;
    for (auto& [id, fetch] : fetches) left.push_back(fetch.get());
    for (Fetch* fetch : left) {
      if (fetch->head_told) end(*fetch, util::fail(Failure{"the client stopped", nullptr}));
      else fail(*fetch, Failure{"the client stopped", nullptr});
    }
    sweep();
  }

  void drain() {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mailbox->mutex);
      jobs.swap(mailbox->jobs);
    }
    for (auto& job : jobs) job();
  }

  // Hands on what arrived in this round, in order: the head, the body, the end.
  void serve() {
    std::vector<Fetch*> now;
    now.swap(dirty);
    for (Fetch* fetch : now) {
      fetch->dirty = false;
      if (fetch->over) continue;
      if (!fetch->head_told && fetch->head_ready) {
        answered(*fetch);
        if (fetch->over || !fetch->head_told) continue;
      }
      // The receiver has read as far as it wanted.
      if (fetch->head_told && (fetch->stopped || !fetch->reading)) {
        end(*fetch, {});
        continue;
      }
      if (fetch->finished) {
        if (!fetch->head_ready) {
          fail(*fetch, fetch->result != CURLE_OK ? fetch->transfer_failure() : Failure{"the server sent no answer", nullptr});
        } else if (fetch->head_told) {
          if (fetch->result != CURLE_OK) end(*fetch, util::fail(fetch->transfer_failure()));
          else end(*fetch, {});
        }
      }
    }
    sweep();
  }

  // Ends the fetches whose server has been silent for longer than the read timeout since the
  // request went out; until then only the connect timeout applies, so a slow connection or TLS
  // handshake leaves the server its whole read timeout to answer. Gives the time to the next check.
  std::chrono::milliseconds check_silence() {
    const auto now = Clock::now();
    const auto idle = std::chrono::seconds(timeouts.read_seconds);
    auto next = std::chrono::milliseconds(1000);
    std::vector<Fetch*> silent;
    for (auto& [id, fetch] : fetches) {
      if (!fetch->easy || !fetch->sent || fetch->over) continue;
      const auto quiet = now - fetch->last;
      if (quiet > idle) {
        silent.push_back(fetch.get());
      } else {
        next = std::min(next, std::chrono::duration_cast<std::chrono::milliseconds>(idle - quiet) +
                                  std::chrono::milliseconds(1));
      }
    }
    for (Fetch* fetch : silent) {
      Failure timed_out{"the answer timed out", nullptr};
      if (fetch->head_told) end(*fetch, util::fail(std::move(timed_out)));
      else fail(*fetch, std::move(timed_out));
    }
    sweep();
    return next;
  }

  void sweep() {
    for (auto it = fetches.begin(); it != fetches.end();) {
      if (it->second->over) it = fetches.erase(it);
      else ++it;
    }
  }

  // ---- one fetch -------------------------------------------------------------------------------

  void begin(std::unique_ptr<Fetch> owned) {
    Fetch& fetch = *owned;
    fetch.loop = this;
    fetch.id = next_id++;
    fetch.requested = 1;
    fetches.emplace(fetch.id, std::move(owned));
    hop(fetch);
  }

  void fail(Fetch& fetch, Failure failure) {
    if (fetch.over) return;
    fetch.over = true;
    fetch.drop_hop();
    fetch.receiver->failed(std::move(failure));
  }

  void end(Fetch& fetch, util::Result<void, Failure> body) {
    if (fetch.over) return;
    fetch.over = true;
    fetch.drop_hop();
    fetch.receiver->ended(std::move(body));
  }

  // Starts one hop: checks that libcurl reads the address as we do, then resolves its host.
  void hop(Fetch& fetch) {
    const util::url::Url& url = fetch.url;
    const std::string href = url.href(true);
    const std::string host = url.hostname();
    const auto port = url.port_or_default();
    if (!url.host || !port) return fail(fetch, Failure{"the address has no host", nullptr});

    fetch.address = curl_url();
    if (!fetch.address || curl_url_set(fetch.address, CURLUPART_URL, href.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
      return fail(fetch, Failure{"the address could not be handed on", nullptr});
    // The two parsers must agree on where the request goes.
    auto part = [&](CURLUPart which, unsigned flags) {
      char* text = nullptr;
      std::string out;
      if (curl_url_get(fetch.address, which, &text, flags) == CURLUE_OK && text) out = text;
      curl_free(text);
      return out;
    };
    if (part(CURLUPART_SCHEME, 0) != url.scheme || lower(part(CURLUPART_HOST, 0)) != host ||
        part(CURLUPART_PORT, CURLU_DEFAULT_PORT) != std::to_string(*port))
      return fail(fetch, Failure{"the address is read differently by the HTTP library", nullptr});

    if (url.host->kind != util::url::HostKind::domain) {
      std::string_view literal = host;
      if (literal.starts_with('[') && literal.ends_with(']')) literal = literal.substr(1, literal.size() - 2);
      auto ip = Ip::parse(literal);
      if (!ip) return fail(fetch, Failure{"the address has no usable host", nullptr});
      fetch.permitted = {*ip};
      fetch.from_dns = false;
      return connect(fetch);
    }
    // The answer comes back through the mailbox; the fetch may be gone by then.
    std::weak_ptr<Mailbox> box = mailbox;
    const std::uint64_t id = fetch.id;
    const int requested = fetch.requested;
    const std::string pin = host + ":" + std::to_string(*port);
    dns->resolve(host, [box, id, requested, pin, this](PublicDns::Resolved found) {
      auto mail = box.lock();
      if (!mail) return;
      mail->post([this, id, requested, pin, found = std::move(found)]() mutable {
        auto it = fetches.find(id);
        if (it == fetches.end() || it->second->over || it->second->requested != requested) return;
        resolved(*it->second, pin, std::move(found));
      });
    });
  }

  void resolved(Fetch& fetch, const std::string& pin, PublicDns::Resolved found) {
    if (!found) return fail(fetch, found.error());
    fetch.permitted = std::move(*found);
    fetch.from_dns = true;
    // The connection cache may still hold an earlier fetch's pin for this name: drop it first.
    fetch.resolve = curl_slist_append(nullptr, ("-" + pin).c_str());
    std::string entry = pin + ":";
    for (std::size_t i = 0; i < fetch.permitted.size(); ++i) {
      if (i) entry += ",";
      entry += fetch.permitted[i].v6 ? "[" + fetch.permitted[i].text() + "]" : fetch.permitted[i].text();
    }
    fetch.resolve = curl_slist_append(fetch.resolve, entry.c_str());
    connect(fetch);
  }

#define SORVI_SET(option, value)                                                            \
  do {                                                                                      \
    if (curl_easy_setopt(fetch.easy, option, value) != CURLE_OK)                            \
      return fail(fetch, Failure{"the request could not be set up: " #option, nullptr});    \
  } while (0)

  void connect(Fetch& fetch) {
    const Request& request = fetch.request;
    fetch.easy = curl_easy_init();
    if (!fetch.easy) return fail(fetch, Failure{"the HTTP library could not start a request", nullptr});
    if (share) SORVI_SET(CURLOPT_SHARE, share);
    SORVI_SET(CURLOPT_PRIVATE, &fetch);
    SORVI_SET(CURLOPT_CURLU, fetch.address);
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
    SORVI_SET(CURLOPT_CONNECTTIMEOUT, timeouts.connect_seconds);
    if (fetch.resolve) SORVI_SET(CURLOPT_RESOLVE, fetch.resolve);
    SORVI_SET(CURLOPT_OPENSOCKETFUNCTION, &Fetch::on_open);
    SORVI_SET(CURLOPT_OPENSOCKETDATA, &fetch);
    SORVI_SET(CURLOPT_PREREQFUNCTION, &Fetch::on_ready);
    SORVI_SET(CURLOPT_PREREQDATA, &fetch);
    SORVI_SET(CURLOPT_HEADERFUNCTION, &Fetch::on_header);
    SORVI_SET(CURLOPT_HEADERDATA, &fetch);
    SORVI_SET(CURLOPT_WRITEFUNCTION, &Fetch::on_body);
    SORVI_SET(CURLOPT_WRITEDATA, &fetch);

    // Identity is asked for; a coding sent anyway is decoded (and counted) as it arrives.
    if (request.decoded) SORVI_SET(CURLOPT_ACCEPT_ENCODING, "identity");
    SORVI_SET(CURLOPT_USERAGENT, request.agent.c_str());
    if (!request.referer.empty()) SORVI_SET(CURLOPT_REFERER, request.referer.c_str());

    // "Accept;" sends the header with an empty value; "Accept:" would remove it, and so would a
    // value of blanks only, which reads as empty anyway.
    const bool blank = request.accept.find_first_not_of(" \t") == std::string::npos;
    fetch.request_headers = curl_slist_append(nullptr, blank ? "Accept;" : ("Accept: " + request.accept).c_str());
    if (request.range)
      fetch.request_headers =
          curl_slist_append(fetch.request_headers, ("Range: " + range_header(*request.range)).c_str());
    // libcurl would otherwise ask for "100-continue" handshakes and the like on its own.
    fetch.request_headers = curl_slist_append(fetch.request_headers, "Expect:");
    SORVI_SET(CURLOPT_HTTPHEADER, fetch.request_headers);

    if (curl_multi_add_handle(multi, fetch.easy) != CURLM_OK) {
      curl_easy_cleanup(fetch.easy);
      fetch.easy = nullptr;
      return fail(fetch, Failure{"the HTTP library could not start a request", nullptr});
    }
  }

#undef SORVI_SET

  // Where the hop's answer sends the fetch next: none when it is not a redirect, or one whose
  // target cannot be read (that answer is then the answer).
  std::optional<util::url::Url> redirect_target(const Fetch& fetch) const {
    if (!is_redirect(fetch.status)) return std::nullopt;
    for (const auto& [key, value] : fetch.headers) {
      if (key != "location") continue;
      auto target = util::url::parse(value, &fetch.url);
      if (!target) return std::nullopt;
      return std::move(*target);
    }
    return std::nullopt;
  }

  // Tells the receiver the last hop's head (from libcurl's header callback or from serve()).
  void tell_head(Fetch& fetch) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(fetch.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
      length = 0;
    fetch.head_told = true;
    Response head(fetch.status, fetch.headers, fetch.url, static_cast<std::uint64_t>(length));
    fetch.reading = fetch.receiver->head(head);
  }

  // The hop's status line and headers are in: follow a redirect, or tell the receiver.
  void answered(Fetch& fetch) {
    if (auto target = redirect_target(fetch)) {
      if (fetch.requested >= MAX_REQUESTS) return fail(fetch, Failure{"Too many redirects", nullptr});
      if (!guard->allowed(*target)) return fail(fetch, Failure::blocked());
      fetch.drop_hop();
      fetch.url = std::move(*target);
      ++fetch.requested;
      return hop(fetch);
    }
    tell_head(fetch);
    if (!fetch.reading) end(fetch, {});
  }
};

Net::Net(Guard guard, Timeouts timeouts)
    : m_guard(guard), m_dns(std::move(guard)), m_timeouts(timeouts),
      m_loop(std::make_unique<Loop>(&m_guard, &m_dns, m_timeouts)) {}
Net::~Net() = default;

void Net::start(util::url::Url url, std::string_view referer, std::string_view accept, std::string_view agent,
                std::optional<Range> range, std::unique_ptr<Receiver> receiver) const {
  if (!util::curl::ready()) return receiver->failed(Failure{"the HTTP library could not start", nullptr});
  if (!is_field_value(accept)) return receiver->failed(Failure{"the accept text is no valid header value", nullptr});
  auto fetch = std::make_unique<Loop::Fetch>();
  fetch->request.accept = accept;
  if (!referer.empty() && is_header_text(referer)) fetch->request.referer = referer;
  fetch->request.agent = !agent.empty() && is_header_text(agent) ? std::string(agent) : std::string(BROWSER_UA);
  fetch->request.range = range;
  fetch->request.decoded = receiver->decoded();
  fetch->url = std::move(url);
  fetch->receiver = std::move(receiver);
  // std::function needs a copyable job: the fetch travels as a shared pointer and is taken out once.
  auto parcel = std::make_shared<std::unique_ptr<Loop::Fetch>>(std::move(fetch));
  Loop* loop = m_loop.get();
  if (!loop->mailbox->post([loop, parcel] { loop->begin(std::move(*parcel)); })) {
    (*parcel)->receiver->failed(Failure{"the client stopped", nullptr});
  }
}

util::Result<util::url::Url, store::Error> Net::check(std::string_view address) const {
  auto url = util::url::parse(address);
  if (!url) return store::fail(422, "This is not a valid link");
  if (!m_guard.allowed(*url)) return store::fail(422, BLOCKED_TEXT);
  return std::move(*url);
}

store::Error Net::unanswered(const Failure& failure, const std::string& host) {
  if (is_blocked(failure)) return store::Error{422, store::here(BLOCKED_TEXT)};
  return store::Error{502, store::here("No answer from " + host)};
}

namespace {

// Waits for the head and reads no body.
class HeadOnly : public Receiver {
 public:
  std::future<util::Result<Response, Failure>> answer() { return m_promise.get_future(); }
  bool head(const Response& answer) override {
    m_promise.set_value(answer);
    return false;
  }
  bool piece(std::string_view) override { return false; }
  void failed(Failure failure) override { m_promise.set_value(util::fail(std::move(failure))); }
  void ended(util::Result<void, Failure>) override {}

 private:
  std::promise<util::Result<Response, Failure>> m_promise;
};

}  // namespace

util::Result<Response, Failure> Net::fetch(const util::url::Url& url, std::string_view referer,
                                           std::string_view accept, std::string_view agent,
                                           std::optional<Range> range) const {
  auto receiver = std::make_unique<HeadOnly>();
  auto answer = receiver->answer();
  start(url, referer, accept, agent, range, std::move(receiver));
  return answer.get();
}

util::Result<Response, store::Error> Net::get(std::string_view address, std::string_view referer,
                                              std::string_view accept, std::string_view agent,
                                              std::optional<Range> range) const {
  auto url = check(address);
  if (!url) return util::fail(url.error());
  const std::string host = url->hostname();
  auto answer = fetch(*url, referer, accept, agent, range);
  if (!answer) return util::fail(unanswered(answer.error(), host));
  return std::move(*answer);
}

namespace {

std::mutex shared_mutex;
// Never destroyed: commands' transfers may still run when the process exits.
std::shared_ptr<const Net>& NET = *new std::shared_ptr<const Net>();

}  // namespace

void set_shared(std::shared_ptr<const Net> client) {
  std::lock_guard lock(shared_mutex);
  // Fetches hold the client by reference: an old one is kept rather than destroyed under them.
  static auto& retired = *new std::vector<std::shared_ptr<const Net>>();
  if (NET) retired.push_back(std::move(NET));
  NET = std::move(client);
}

util::Result<std::shared_ptr<const Net>, store::Error> net() {
  auto& mutex = shared_mutex;
  {
    std::lock_guard lock(mutex);
    if (NET) return NET;
  }
  if (!util::curl::ready()) return store::fail(500, "Could not start a download");
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  // Restricting protocols by name needs libcurl 7.85.
  if (!version || version->version_num < 0x075500) return store::fail(500, "Could not start a download");
  auto built = std::make_shared<const Net>();
  std::lock_guard lock(mutex);
  if (!NET) NET = std::move(built);
  return NET;
}

}  // namespace library::net
