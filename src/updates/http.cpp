#include "updates/http.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "util/curl_global.h"

namespace updates::http {

namespace {

struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  std::string body;
  std::uint64_t received = 0;
  std::optional<std::string> error;  // why the transfer was stopped
  bool discarded = false;            // stopped because the status is not a success
};

long status_of(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool success(long status) { return status >= 200 && status <= 299; }

std::optional<std::uint64_t> announced(CURL* curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    return static_cast<std::uint64_t>(length);
  return std::nullopt;
}

// At the end of each answer's header, a success that announces too long a body is refused before
// any of the body is taken. (Headers of redirects and interim answers pass.)
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  if (!success(status_of(t->curl))) return n;
  if (auto total = announced(t->curl); total && *total > t->request->limit) {
    t->error = t->request->what + " is larger than " + size_text(t->request->limit) + " (the server announces " +
               std::to_string(*total) + " bytes)";
    return 0;
  }
  return n;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Only a success's body is wanted; any other answer is known by its status alone.
  if (!success(status_of(t->curl))) {
    t->discarded = true;
    return 0;
  }
  if (n > t->request->limit - t->received) {
    t->error = t->request->what + " is larger than " + size_text(t->request->limit);
    return 0;
  }
  t->received += n;
  if (t->request->sink) {
    if (auto taken = t->request->sink(std::span<const char>(data, n)); !taken) {
      t->error = taken.error();
      return 0;
    }
  } else {
    t->body.append(data, n);
  }
  if (t->request->on_piece) t->request->on_piece(n, announced(t->curl));
  return n;
}

}  // namespace

util::Result<Response> get(const Request& request) {
  if (!util::curl::ready()) return util::fail("the HTTP client could not start");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return util::fail("the HTTP client could not be made");
  Transfer t{curl.get(), &request};
  struct curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (request.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // No overall time-out (an installer may be large), but a dead connection does not hang forever.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(c);
  if (t.error) return util::fail(*t.error);
  if (rc != CURLE_OK && t.discarded) return Response{status_of(c), {}};
  if (rc != CURLE_OK) {
    std::string message = error[0] ? error : curl_easy_strerror(rc);
    return util::fail("error sending request: " + message);
  }
  Response r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(t.body);
  return r;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes != 0 && bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes != 0 && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace updates::http
