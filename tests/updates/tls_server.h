#pragma once
// A loopback HTTPS server for the updater's tests: a self-signed certificate for 127.0.0.1 made in
// memory (its PEM file is what the test's client trusts), one request per connection, answers by
// path, and a record of what was asked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

struct Answer {
  int status = 200;
  std::string body;
  bool declare_length = true;
};

struct Asked {
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
};

class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& ca_file) {
    m_key = EVP_EC_gen("P-256");
    m_cert = X509_new();
    X509_set_version(m_cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(m_cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(m_cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(m_cert), 3600);
    X509_set_pubkey(m_cert, m_key);
    X509_NAME* name = X509_get_subject_name(m_cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(m_cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, m_cert, m_cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(m_cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(m_cert, m_key, EVP_sha256());
    if (FILE* f = std::fopen(ca_file.c_str(), "w")) {
      PEM_write_X509(f, m_cert);
      std::fclose(f);
    }
    m_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(m_ctx, m_cert);
    SSL_CTX_use_PrivateKey(m_ctx, m_key);
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&in), sizeof in);
    ::listen(m_listener, 16);
    socklen_t length = sizeof in;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&in), &length);
    m_port = ntohs(in.sin_port);
    m_thread = std::thread([this] { run(); });
  }
  ~TlsServer() {
    m_stopping = true;
    m_thread.join();
    ::close(m_listener);
    SSL_CTX_free(m_ctx);
    X509_free(m_cert);
    EVP_PKEY_free(m_key);
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(m_port); }
  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(m_mutex);
    m_answers[path] = std::move(a);
  }
  std::vector<Asked> asked() const {
    std::lock_guard lock(m_mutex);
    return m_asked;
  }

 private:
  void run() {
    while (!m_stopping) {
      pollfd p{m_listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(m_ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) respond(ssl, parse(head));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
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
        std::string key = line.substr(0, colon);
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
    if (a.declare_length) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    out += "\r\n";
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
    // The body in several pieces, so the client sees progress.
    const std::size_t piece = a.body.size() / 4 + 1;
    for (std::size_t at = 0; at < a.body.size(); at += piece) {
      const std::size_t n = std::min(piece, a.body.size() - at);
      if (SSL_write(ssl, a.body.data() + at, static_cast<int>(n)) <= 0) break;
    }
  }

  EVP_PKEY* m_key = nullptr;
  X509* m_cert = nullptr;
  SSL_CTX* m_ctx = nullptr;
  int m_listener = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::map<std::string, Answer> m_answers;
  std::vector<Asked> m_asked;
};

}  // namespace test
