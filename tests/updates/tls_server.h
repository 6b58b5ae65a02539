#pragma once
// A loopback HTTPS server for the updater's tests: a self-signed certificate for 127.0.0.1 made in
// memory (its PEM file is what the test's client trusts), one request per connection, answers by
// path, and a record of what was asked.
#include <openssl/ssl.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/tls_server.h"
#include "util/text.h"

namespace test {

struct Answer {
  int status = 200;
  std::string body;
  bool declare_length = true;
  std::optional<std::uint64_t> announce;  // a Content-Length other than the body's
};

struct Asked {
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
};

class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& ca_file)
      : m_listener(m_cert, {.backlog = 16, .read_timeout_s = 5, .stall_ms = 0}, [this](SSL* ssl) { serve(ssl); }) {
    m_cert.write_pem(ca_file);
    // A client that stops reading early (a refused body) must not end the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(m_listener.port()); }
  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(m_mutex);
    m_answers[path] = std::move(a);
  }
  std::vector<Asked> asked() const {
    std::lock_guard lock(m_mutex);
    return m_asked;
  }

 private:
  void serve(SSL* ssl) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) respond(ssl, parse(head));
  }

  static Asked parse(const std::string& head) {
    Asked a;
    auto first = head.substr(0, head.find("\r\n"));
    auto s1 = first.find(' ');
    a.path = first.substr(s1 + 1, first.rfind(' ') - s1 - 1);
    for (std::size_t at = first.size() + 2; at < head.size();) {
      auto next = head.find("\r\n", at);
      auto line = head.substr(at, next - at);
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string key = util::text::lower(line.substr(0, colon));
        a.headers[key] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      at = next + 2;
    }
    return a;
  }

  void respond(SSL* ssl, const Asked& asked) {
    Answer a{404, "not here", true};
    {
      std::lock_guard lock(m_mutex);
      m_asked.push_back(asked);
      if (auto it = m_answers.find(asked.path); it != m_answers.end()) a = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n";
    if (a.declare_length) out += "Content-Length: " + std::to_string(a.announce.value_or(a.body.size())) + "\r\n";
    out += "\r\n";
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
    // The body in several pieces, so the client sees progress.
    const std::size_t piece = a.body.size() / 4 + 1;
    for (std::size_t at = 0; at < a.body.size(); at += piece) {
      const std::size_t n = std::min(piece, a.body.size() - at);
      if (SSL_write(ssl, a.body.data() + at, static_cast<int>(n)) <= 0) break;
    }
  }

  SelfSigned m_cert{7, true};
  mutable std::mutex m_mutex;
  std::map<std::string, Answer> m_answers;
  std::vector<Asked> m_asked;
  TlsListener m_listener;  // last: its thread uses everything above
};

}  // namespace test
