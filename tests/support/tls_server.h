#pragma once
// The parts every loopback HTTPS test server shares: a self-signed certificate for 127.0.0.1 made
// in memory, and a listener on 127.0.0.1 that does the TLS handshake for each connection and hands
// the session to the test's own request handling.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include "support/listener.h"

namespace test {

class SelfSigned {
 public:
  // ca: mark it as a certificate authority, so a client can be told to trust it as its CA file.
  SelfSigned(long serial, bool ca) {
    m_key = EVP_EC_gen("P-256");
    m_cert = X509_new();
    if (ca) X509_set_version(m_cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(m_cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(m_cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(m_cert), 3600);
    X509_set_pubkey(m_cert, m_key);
    X509_NAME* name = X509_get_subject_name(m_cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(m_cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, m_cert, m_cert, nullptr, nullptr, 0);
    add(ctx, NID_subject_alt_name, "IP:127.0.0.1");
    if (ca) add(ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_sign(m_cert, m_key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(m_cert);
    EVP_PKEY_free(m_key);
  }
  SelfSigned(const SelfSigned&) = delete;
  SelfSigned& operator=(const SelfSigned&) = delete;

  X509* cert() const { return m_cert; }
  EVP_PKEY* key() const { return m_key; }
  void write_pem(const std::filesystem::path& file) const {
    if (FILE* f = std::fopen(file.c_str(), "w")) {
      PEM_write_X509(f, m_cert);
      std::fclose(f);
    }
  }

 private:
  void add(X509V3_CTX& ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(m_cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  EVP_PKEY* m_key = nullptr;
  X509* m_cert = nullptr;
};

// Serves one connection at a time on its own thread until destroyed. The handler runs only after
// a successful handshake; shutdown and clean-up are done here either way.
class TlsListener {
 public:
  struct Options {
    int backlog = 8;
    int read_timeout_s = 2;
    int stall_ms = 0;  // how long each connection waits before its handshake
  };
  using Handler = std::function<void(SSL*)>;

  TlsListener(const SelfSigned& cert, Options options, Handler handler)
      : m_options(options), m_handler(std::move(handler)), m_listener("127.0.0.1", 0, options.backlog) {
    m_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(m_ctx, cert.cert());
    SSL_CTX_use_PrivateKey(m_ctx, cert.key());
    m_listener.start([this](int fd) { serve(fd); });
  }
  ~TlsListener() {
    m_listener.stop();
    SSL_CTX_free(m_ctx);
  }
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  std::uint16_t port() const { return m_listener.port(); }

 private:
  void serve(int fd) {
    if (m_options.stall_ms) std::this_thread::sleep_for(std::chrono::milliseconds(m_options.stall_ms));
    timeval limit{m_options.read_timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(m_ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      m_handler(ssl);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    ::close(fd);
  }

  Options m_options;
  Handler m_handler;
  SSL_CTX* m_ctx = nullptr;
  Listener m_listener;
};

}  // namespace test
