/*
 * Runs a GUI program end to end from a test process: it starts a private X server and session bus,
 * serves pages over HTTP or HTTPS, and launches the program with an environment rooted in a
 * temporary home. Results come back two ways: pages post JSON to /report, which report() hands out
 * by step, and the X helpers inspect or drive windows over a fresh connection per call. Helper
 * processes signal readiness by writing a line to a pipe, and destructors end and reap them. A
 * Home must be fully set up before a Program is built on it, because the environment is fixed at
 * exec. Several constructors record a setup failure with gtest and return instead of throwing.
 */
#include "harness.h"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool, Status) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/text.h"

namespace e2e {

namespace fs = std::filesystem;

namespace {

// Forks and execs argv in its own process group, returning the child's pid, or -1 if the fork
// fails. With env given, execve does no PATH search, so argv[0] must then be a path; without it,
// execvp searches PATH and the child inherits this process's environment. An exec that fails shows
// up only as exit status 127.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>* env, int keep_fd = -1,
            const fs::path* stderr_file = nullptr, int stdin_fd = -1) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  // Callers create their pipes with O_CLOEXEC; clearing the flag here, in the child alone, lets
  // this one descriptor survive exec under the same number, which the caller has already written
  // into argv.
  if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
  int devnull = ::open("/dev/null", O_RDWR);
  ::dup2(stdin_fd >= 0 ? stdin_fd : devnull, 0);
  ::dup2(devnull, 1);
  if (stderr_file) {
    int fd = ::open(stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
  } else {
    ::dup2(devnull, 2);
  }
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  if (env) {
    std::vector<char*> e;
    for (auto& s : *env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
  } else {
    ::execvp(a[0], a.data());
  }
  ::_exit(127);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// ---- Xvfb -------------------------------------------------------------------------------------------

Xvfb::Xvfb(const std::string& screen) {
  // O_CLOEXEC keeps the pipe ends out of other children; spawn reopens the door for the write end
  // only.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  // With -displayfd the server picks a free display number itself and writes it to the descriptor
  // once it is ready, so parallel runs need not agree on numbers.
  m_pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"},
                nullptr, fds[1]);
  ::close(fds[1]);
  // The parent has closed its write end by now, so a server that dies early yields end of file and
  // an empty number instead of blocking this loop forever.
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) {
    ADD_FAILURE() << "Xvfb did not start";
    return;
  }
  // A server that wrote "99\n" becomes ":99".
  m_display = ":" + number;
}

Xvfb::~Xvfb() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
}

// ---- Session bus and the tray's stand-ins ---------------------------------------------------------

std::optional<std::string> read_line(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so data trickling in without a newline cannot stretch the wait.
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buffer.find('\n');
    // Checked before the clock, so a line that is already buffered is returned even with a zero
    // timeout.
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll goes round again and recomputes the time left.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

void end_process(pid_t pid) {
  // Zero or a negative pid would make kill address a whole process group or more, so an object
  // whose start failed must stop here. The wait below has no time limit: it lasts until the
  // process has exited.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

StandIn::StandIn(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  m_pid = ::fork();
  if (m_pid == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') m_first_line += ch;
  ::close(out[0]);
}

StandIn::~StandIn() { end_process(m_pid); }

// The environment replaces the inherited one entirely, and argv[0] must be a path because spawn
// uses execve here.
pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const fs::path& stderr_file) {
  return spawn(argv, &env, -1, &stderr_file);
}

void stop_process(pid_t pid) { end_process(pid); }

SessionBus::SessionBus() : SessionBus({}, false) {}

SessionBus::SessionBus(const std::vector<std::string>& env, bool activation) {
  // mkdtemp replaces the X's in place, so the template needs a writable string of its own.
  std::string t = (fs::temp_directory_path() / "sorvi-bus-XXXXXX").string();
  m_dir = ::mkdtemp(t.data());
  // Without activation nothing on this bus starts programs of its own.
  fs::path config = m_dir / "bus.conf";
  // The stream is a temporary, closed at the end of this statement, so the whole configuration is
  // on disk before the daemon starts and reads it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        << "<busconfig><type>session</type><listen>unix:dir=" << m_dir.string()
                        << "</listen><auth>EXTERNAL</auth>"
                        << (activation ? "<standard_session_servicedirs/>" : "") << "<policy context=\"default\">"
                        << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                        << "<allow own=\"*\"/></policy></busconfig>\n";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  // A custom environment goes through execve, which does not search PATH; hence the absolute path
  // in that case and the bare name otherwise.
  std::vector<std::string> argv = {env.empty() ? "dbus-daemon" : "/usr/bin/dbus-daemon",
                                    "--config-file=" + config.string(), "--nofork",
                                    "--print-address=" + std::to_string(fds[1])};
  m_pid = spawn(argv, env.empty() ? nullptr : &env, fds[1]);
  ::close(fds[1]);
  std::string buffer;
  // The daemon prints its address once it is listening, so a line here means that clients can
  // connect.
  auto address = read_line(fds[0], buffer, 30s);
  ::close(fds[0]);
  if (!address || address->empty()) {
    ADD_FAILURE() << "dbus-daemon did not start";
    return;
  }
  m_address = *address;
}

SessionBus::~SessionBus() {
  // The daemon goes before its directory, which holds its configuration and socket. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  end_process(m_pid);
  std::error_code ec;
  fs::remove_all(m_dir, ec);
}

TrayWatcher::TrayWatcher(const SessionBus& bus, bool with_host) : TrayWatcher(bus.address(), with_host) {}

TrayWatcher::TrayWatcher(const std::string& bus_address, bool with_host) {
  // Two pipes, one per direction: fds carries the watcher's lines to the test, in carries commands
  // to the watcher's stdin.
  int fds[2], in[2];
  if (::pipe2(fds, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  m_pid = spawn({"/usr/bin/python3", SORVI_E2E_TRAY_WATCHER, bus_address, std::to_string(fds[1]),
                 with_host ? "host" : "no-host"},
                nullptr, fds[1], nullptr, in[0]);
  ::close(fds[1]);
  ::close(in[0]);
  // The ends kept here still have O_CLOEXEC set, so processes started later do not inherit them
  // and cannot hold the pipes open.
  m_fd = fds[0];
  m_commands = in[1];
  auto ready = line(30s);
  if (!ready || *ready != "ready") ADD_FAILURE() << "the stand-in StatusNotifierWatcher did not start";
}

TrayWatcher::~TrayWatcher() {
  end_process(m_pid);
  if (m_fd >= 0) ::close(m_fd);
  if (m_commands >= 0) ::close(m_commands);
}

// Returns only once the watcher has echoed the new state, so the caller can rely on the change
// having been handled. The 30 seconds apply to each line read, not to the whole call.
bool TrayWatcher::set_host(bool with_host) {
  std::string command = with_host ? "host\n" : "no-host\n";
  if (::write(m_commands, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return false;
  std::string echo = with_host ? "host yes" : "host no";
  for (;;) {
    auto l = line(30s);
    if (!l) return false;
    if (*l == echo) return true;
    // Lines that arrive before the echo are queued in order for registered(), which would
    // otherwise miss them.
    m_pending.push_back(*l);  // a registration meanwhile
  }
}

std::optional<std::string> TrayWatcher::line(std::chrono::milliseconds timeout) {
  return read_line(m_fd, m_buffer, timeout);
}

// Takes lines queued by set_host first, then reads from the pipe. Any line it takes is consumed,
// even one that is no registration and gives nullopt.
std::optional<std::string> TrayWatcher::registered(std::chrono::milliseconds timeout) {
  std::optional<std::string> l;
  if (!m_pending.empty()) {
    l = m_pending.front();
    m_pending.erase(m_pending.begin());
  } else {
    l = line(timeout);
  }
  if (!l || !l->starts_with("registered ")) return std::nullopt;
  // The prefix with its space is 11 characters long. "registered :1.5 /item" leaves ":1.5 /item"
  // and returns ":1.5"; without a second space, find gives npos and the whole rest is returned.
  std::string rest = l->substr(11);
  return rest.substr(0, rest.find(' '));
}

NotificationArea::NotificationArea(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) {
    ADD_FAILURE() << "cannot open " << display;
    return;
  }
  // The connection stays open for the object's lifetime: closing it destroys the window and with
  // it the ownership of the selection.
  m_display = d;
  ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  // Owning this selection is how a system tray manager announces itself on X; the number is the
  // screen, so screen 0 gives _NET_SYSTEM_TRAY_S0.
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
  XSetSelectionOwner(d, XInternAtom(d, name.c_str(), False), w, CurrentTime);
  // Waits until the server has processed the requests, so a program started after the constructor
  // already finds the owner.
  XSync(d, False);
}

NotificationArea::~NotificationArea() {
  if (m_display) XCloseDisplay(static_cast<Display*>(m_display));
}

// ---- Server -----------------------------------------------------------------------------------------

// ---- TestCa -----------------------------------------------------------------------------------------

namespace {

// Builds and signs a certificate the caller must free. With a null issuer and issuer_key it is
// self-signed: its own name becomes the issuer and its own key signs.
X509* make_certificate(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                       std::initializer_list<std::pair<int, const char*>> extensions) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  // Counts up so that certificates from one issuer in this process get different serial numbers.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from one hour before to one hour after creation, which bounds how long a test can use
  // it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Extensions are computed from these two certificates: "hash" derives an identifier from the
  // subject's public key, and "keyid" copies the issuer's. The key must therefore be set before
  // the loop, and the CA must already carry its own identifier when the server certificate is
  // made.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

}  // namespace

TestCa::TestCa() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = make_certificate(ca_key, "sorvi e2e throwaway CA", nullptr, nullptr,
                              {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"},
                               {NID_subject_key_identifier, "hash"}});
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = make_certificate(key, "localhost", ca, ca_key,
                                {{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}, {NID_basic_constraints, "CA:FALSE"},
                                 {NID_ext_key_usage, "serverAuth"}, {NID_authority_key_identifier, "keyid"}});
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(server, cert);
  SSL_CTX_use_PrivateKey(server, key);
  // The context holds its own references to the certificate and key, so the local ones can go. The
  // CA's key and certificate are kept instead and freed by the destructor.
  X509_free(cert);
  EVP_PKEY_free(key);
  m_ca_key = ca_key;
  m_ca = ca;
  m_server = server;
}

TestCa::~TestCa() {
  SSL_CTX_free(static_cast<SSL_CTX*>(m_server));
  X509_free(static_cast<X509*>(m_ca));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(m_ca_key));
}

std::string TestCa::ca_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, static_cast<X509*>(m_ca));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

// ---- Server -----------------------------------------------------------------------------------------

Server::Server() { start(port); }

Server::Server(const TestCa& ca) {
  m_tls = ca.server_context();
  // The server takes its own reference, released in its destructor, so the context stays valid
  // even if the TestCa goes first.
  SSL_CTX_up_ref(static_cast<SSL_CTX*>(m_tls));
  start(https_port);
}

void Server::start(int port) {
  // The program's origin has a fixed port; another e2e run may hold it for a while.
  m_listener = std::make_unique<test::Listener>("127.0.0.1", static_cast<std::uint16_t>(port), 64, 180s);
  if (!m_listener->listening()) {
    ADD_FAILURE() << "port " << port << " stays busy";
    return;
  }
  // The route exists before the listener starts handing out connections, so an early report does
  // not meet a 404.
  route("/report", [this](const Request& r) {
    util::Json j = util::Json::parse(r.body, nullptr, false);
    {
      std::lock_guard lock(m_mutex);
      // A body that is not JSON is kept as a JSON string rather than dropped; report() passes over
      // it because it is not an object.
      m_reports.push_back(j.is_discarded() ? util::Json(r.body) : j);
    }
    m_changed.notify_all();
    return Response{204, "text/plain", ""};
  });
  // Each connection gets its own thread, so a slow handler or an idle client does not hold up the
  // others.
  m_listener->start([this](int c) { std::thread([this, c] { serve(c); }).detach(); });
}

Server::~Server() {
  m_listener.reset();
  if (m_tls) SSL_CTX_free(static_cast<SSL_CTX*>(m_tls));
}

void Server::page(const std::string& path, std::string html) {
  route(path, [html = std::move(html)](const Request&) { return Response{200, "text/html; charset=utf-8", html}; });
}

// Registers or replaces the handler for a path given without a query string. The lock allows this
// while requests are being served; a request that has already fetched its handler keeps the old
// one.
void Server::route(const std::string& path, std::function<Response(const Request&)> handler) {
  std::lock_guard lock(m_mutex);
  m_routes[path] = std::move(handler);
}

// Answers exactly one request on fd, then closes it. Reading goes in two stages: up to the blank
// line that ends the headers, then on to Content-Length bytes of body.
void Server::serve(int fd) {
  // Ten seconds for each socket call, not for the whole request, so a silent client cannot keep
  // the thread forever.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = nullptr;
  if (m_tls) {
    ssl = SSL_new(static_cast<SSL_CTX*>(m_tls));
    // SSL_set_fd leaves the descriptor with the caller, which is why the exits below free ssl and
    // close fd separately.
    SSL_set_fd(ssl, fd);
    // A client that breaks off the handshake leaves no trace in requested_paths().
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  // This and send give TLS and plain sockets the same shape, so the parsing and writing below need
  // no branches.
  auto recv = [ssl](int s, char* b, std::size_t n, int) -> ssize_t {
    return ssl ? SSL_read(ssl, b, static_cast<int>(n)) : ::recv(s, b, n, 0);
  };
  auto send = [ssl](int s, const char* b, std::size_t n, int) -> ssize_t {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    return ssl ? SSL_write(ssl, b, static_cast<int>(n)) : ::send(s, b, n, MSG_NOSIGNAL);
  };
  std::string data;
  char buf[8192];
  std::size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (ssl) SSL_free(ssl);
      ::close(fd);
      return;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  Request req;
  std::istringstream head(data.substr(0, header_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> req.method >> req.path;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Header names are case-insensitive, so they are stored in lower case and handlers must look
    // them up that way. When a name is repeated, the last value wins.
    const std::string name = util::text::lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers[name] = value;
  }
  std::size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
  // Reads do not stop at the header boundary, so the start of the body may already be in data.
  // With the blank line found at 100, the body begins at 104.
  req.body = data.substr(header_end + 4);
  while (req.body.size() < length) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A connection that ends early still goes to the handler, with a body shorter than announced.
    if (n <= 0) break;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  std::function<Response(const Request&)> handler;
  {
    std::lock_guard lock(m_mutex);
    // The full path is recorded but only the part before '?' selects the route: "/a?x=1" is listed
    // as it came and served by "/a". Unknown paths are recorded too.
    m_paths.push_back(req.path);
    std::string bare = req.path.substr(0, req.path.find('?'));
    auto it = m_routes.find(bare);
    if (it != m_routes.end()) handler = it->second;
  }
  // Called outside the lock, on a copy of the handler: the /report handler takes m_mutex itself,
  // and a slow handler would block route() and the other connections.
  Response resp = handler ? handler(req) : Response{404, "text/plain", "not found"};
  std::ostringstream out;
  out << "HTTP/1.1 " << resp.status << " X\r\nContent-Type: " << resp.content_type
      << "\r\nContent-Length: " << resp.body.size() << "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  for (auto& [k, v] : resp.headers) out << k << ": " << v << "\r\n";
  out << "\r\n" << resp.body;
  std::string text = out.str();
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    // send may take only part of the text, hence the loop; a failure gives up on the rest.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
}

// Waits for a report whose "step" equals the given one and removes it, so a second call for the
// same step needs a second report. Reports for other steps stay queued and can be fetched in any
// order; nullopt means that the time ran out.
std::optional<util::Json> Server::report(const std::string& step, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  std::optional<util::Json> found;
  // The predicate runs once before any waiting, so a report that came in earlier is found at once.
  // It always runs with the lock held, which makes the erase in it sound.
  m_changed.wait_for(lock, timeout, [&] {
    for (auto it = m_reports.begin(); it != m_reports.end(); ++it) {
      if (it->is_object() && it->value("step", "") == step) {
        found = *it;
        m_reports.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> Server::requested_paths() const {
  std::lock_guard lock(m_mutex);
  return m_paths;
}

// ---- Home -------------------------------------------------------------------------------------------

Home::Home() {
  std::string t = (fs::temp_directory_path() / "sorvi-e2e-XXXXXX").string();
  m_path = ::mkdtemp(t.data());
  // The "run" directory becomes XDG_RUNTIME_DIR, which must be accessible to its owner alone;
  // hence the mode set after the loop.
  for (const char* d : {"config", "data", "cache", "run", "bin"}) fs::create_directories(m_path / d);
  ::chmod((m_path / "run").c_str(), 0700);
  // This replacement appends its first argument to opened.txt instead of opening anything. It
  // takes effect because environment() puts this bin directory first in PATH.
  fs::path opener = m_path / "bin" / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << (m_path / "opened.txt").string() << "\"\n";
  fs::permissions(opener, fs::perms::owner_all);
}

// Helpers the desktop starts on its own (the accessibility bus and its daemon) outlive the
// program; they are ours when they carry this home in their environment.
static void end_leftovers(const fs::path& home) {
  std::string mark = "HOME=" + home.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the numeric entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The file holds NAME=value entries separated by NUL bytes. One that cannot be read gives an
    // empty string, and the process is passed over.
    std::string env = read_file(entry.path() / "environ");
    std::size_t at = 0;
    while (at < env.size()) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      // The whole entry must match, so a home whose path merely begins with this one is not
      // mistaken for it.
      if (env.compare(at, end - at, mark) == 0) {
        ::kill(static_cast<pid_t>(std::stol(name)), SIGTERM);
        break;
      }
      at = end + 1;
    }
  }
}

Home::~Home() {
  // The helpers are signalled before the directory they use is removed.
  end_leftovers(m_path);
  std::error_code ec;
  fs::remove_all(m_path, ec);
}

// One entry per call of the replacement xdg-open, in order; empty if nothing was opened and the
// file does not exist.
std::vector<std::string> Home::opened() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(m_path / "opened.txt"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Builds the complete environment, since execve passes on nothing else. Later sources win: the
// entries in m_env are applied last and can override or drop the ones set before.
std::vector<std::string> Home::environment(const std::string& display) const {
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {
      "HOME=" + m_path.string(),
      "XDG_CONFIG_HOME=" + (m_path / "config").string(),
      "XDG_DATA_HOME=" + (m_path / "data").string(),
      "XDG_CACHE_HOME=" + (m_path / "cache").string(),
      "XDG_RUNTIME_DIR=" + (m_path / "run").string(),
      "PATH=" + (m_path / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
      "DISPLAY=" + display,
      "LANG=C.UTF-8",
      // No GPU under Xvfb.
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "LIBGL_ALWAYS_SOFTWARE=1",
      "GDK_BACKEND=x11",
  };
  // Where WebKit's process sandbox cannot start (some containers), the test run may pass
  // WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 through; the program itself never sets it.
  if (!m_bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_bus);
  if (const char* v = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"))
    env.push_back(std::string("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=") + v);
  env.insert(env.end(), m_extra.begin(), m_extra.end());
  for (const auto& [name, value] : m_env) {
    // The "=" in the prefix keeps LANG from also matching a name such as LANGUAGE. An entry
    // without a value is only removed, which leaves the variable unset.
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Has to run before the program starts, because it works through environment(): the certificate
// file's path and a preloaded library are added to the variables.
void Home::trust(const TestCa& ca) {
  auto file = m_path / "test-ca.pem";
  std::ofstream(file) << ca.ca_pem();
  m_extra.push_back("LD_PRELOAD=" SORVI_E2E_TRUST_LIBRARY);
  m_extra.push_back("SORVI_E2E_TEST_CA=" + file.string());
}

Site::Site(Home& home, bool https) {
  if (https) {
    // The CA comes first because both the home and the server are set up from it.
    m_ca.emplace();
    home.trust(*m_ca);
    m_server.emplace(*m_ca);
  } else {
    m_server.emplace();
  }
}

// ---- Program ----------------------------------------------------------------------------------------

Program::Program(const Home& home, const Xvfb& x, std::vector<std::string> args)
    : Program(home, x, std::move(args), SORVI_E2E_PROGRAM) {}

Program::Program(const Home& home, const std::string& display, std::vector<std::string> args) {
  // Numbers the stderr files so that several programs in one home do not overwrite each other's.
  // The other constructor has its own counter, and the differing file names keep the two apart.
  static int count = 0;
  m_stderr = home.path() / ("stderr-wayland-" + std::to_string(++count) + ".txt");
  std::vector<std::string> argv = {SORVI_E2E_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = home.environment(display);
  m_pid = spawn(argv, &env, -1, &m_stderr);
}

Program::Program(const Home& home, const Xvfb& x, std::vector<std::string> args, const std::string& executable) {
  static int count = 0;
  m_stderr = home.path() / ("stderr-" + std::to_string(++count) + ".txt");
  std::vector<std::string> argv = {executable};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = home.environment(x.display());
  m_pid = spawn(argv, &env, -1, &m_stderr);
}

Program::~Program() {
  // Only a child that is still unreaped is signalled, since the pid of a reaped one may belong to
  // another process. The negative pid reaches the group that spawn created, including the
  // program's own children; the second kill covers a child that has not yet entered its group.
  if (running()) {
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
}

// Polls without blocking. The call that finds the program ended also reaps it, so the status is
// stored in m_status and later calls answer from there.
bool Program::running() {
  if (m_status) return false;
  int st;
  pid_t r = ::waitpid(m_pid, &st, WNOHANG);
  if (r == 0) return true;
  // Death by a signal is reported as shells do it: SIGKILL, signal 9, gives 137.
  m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

// Checks every 20 ms. On nullopt the program is still running and is left alone, so the caller may
// wait again.
std::optional<int> Program::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return m_status;
}

std::string Program::stderr_text() const { return read_file(m_stderr); }

// ---- X windows --------------------------------------------------------------------------------------

namespace {

// Calls `f` for each top-level window of `display`. A window may go away while it is looked at:
// the X errors that follow are ignored, and `f` simply finds nothing there.
void each_top_level(const std::string& display, const std::function<void(Display*, Window)>& f) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  // The handler is process-wide, not per connection, so the previous one is restored below.
  auto previous = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) f(d, children[i]);
    if (children) XFree(children);
  }
  // Errors arrive asynchronously; syncing first lets the late ones reach the ignoring handler,
  // where the default one would end the process.
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
}

}  // namespace

std::vector<XWindow> windows_titled(const std::string& display, const std::string& title) {
  std::vector<XWindow> out;
  each_top_level(display, [&](Display* d, Window w) {
    Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    std::string name;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* prop = nullptr;
    // The length counts 32-bit units, so up to 4096 bytes of the title are read. A window without
    // the property keeps an empty name.
    if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &prop) ==
            Success &&
        prop) {
      name.assign(reinterpret_cast<char*>(prop), count);
      XFree(prop);
    }
    if (name != title) return;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs)) return;
    XWindow found{w, attrs.map_state == IsViewable, attrs.width, attrs.height};
    found.x = attrs.x;
    found.y = attrs.y;
    Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
    // The earlier buffer has been freed; clearing the pointer keeps the test below from seeing it
    // again.
    prop = nullptr;
    if (XGetWindowProperty(d, w, icon, 0, 2, False, XA_CARDINAL, &type, &format, &count, &after, &prop) == Success &&
        prop) {
      // Xlib returns 32-bit property items as an array of unsigned long, whatever that type's
      // size. The first item of an icon is its width.
      if (count >= 1) found.icon_width = static_cast<int>(reinterpret_cast<unsigned long*>(prop)[0]);
      XFree(prop);
    }
    if (Window owner = 0; XGetTransientForHint(d, w, &owner)) found.transient_for = owner;
    out.push_back(found);
  });
  return out;
}

std::vector<XWindow> popup_menus(const std::string& display) {
  std::vector<XWindow> out;
  each_top_level(display, [&](Display* d, Window w) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) return;
    Atom type_atom = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    Atom popup = XInternAtom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* prop = nullptr;
    bool is_menu = false;
    if (XGetWindowProperty(d, w, type_atom, 0, 16, False, XA_ATOM, &type, &format, &count, &after, &prop) ==
            Success &&
        prop) {
      // The property lists types in order of preference, so the popup menu type may stand at any
      // position.
      for (unsigned long k = 0; k < count; ++k) is_menu = is_menu || reinterpret_cast<Atom*>(prop)[k] == popup;
      XFree(prop);
    }
    if (is_menu) out.push_back({w, true, attrs.width, attrs.height});
  });
  return out;
}

// The predicate is tried at least once, even with a zero timeout, and also gets an empty list when
// nothing matches, so it can wait for windows to disappear.
bool wait_windows(const std::string& display, const std::string& title,
                  const std::function<bool(const std::vector<XWindow>&)>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(windows_titled(display, title))) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Sends the message a window manager sends when the user clicks the close button. It is a request:
// the program decides what to do, and this call does not wait for it.
void request_close(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
}

void press_key(const std::string& display, unsigned long window, const std::string& key) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  // Synthetic key events go to the focused window, so focus is set first. Only the key itself is
  // pressed, without modifiers; key is a keysym name such as "Return".
  XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
  KeyCode code = XKeysymToKeycode(d, XStringToKeysym(key.c_str()));
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
}

void click(const std::string& display, unsigned long window, int x, int y) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  int root_x = 0, root_y = 0;
  Window child = 0;
  // The pointer moves in root coordinates: with the window at (100, 50), a click at (10, 5) lands
  // on (110, 55). The event goes to whatever window is on top there.
  XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &root_x, &root_y, &child);
  XTestFakeMotionEvent(d, -1, root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
}

bool screenshot(const std::string& display, const fs::path& png) {
  // Runs with the test's own environment, so the tool is looked up in its PATH. If it is missing,
  // spawn's exit status 127 makes the result false.
  pid_t pid = spawn({"import", "-display", display, "-window", "root", png.string()}, nullptr);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 && fs::exists(png);
}

}  // namespace e2e
