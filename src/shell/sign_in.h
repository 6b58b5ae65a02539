#pragma once
// The sign-in hand-off: the system browser signs the user in, a deep link brings back a code, and
// the main window loads the web application's hand-over page with the code and a PKCE verifier.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/host.h"
#include "util/url.h"

namespace sign_in {

inline constexpr std::string_view browser_path = "/desktop/sign-in";
inline constexpr std::string_view hand_over_path = "/api/auth/desktop";

// The hand-off in progress: the verifier and where the web application continues afterwards.
struct Pair {
  std::string verifier;
  std::string redirect;
};

class Pending {
 public:
  void store(Pair pair);           // replaces any pair stored before
  std::optional<Pair> take();      // leaves it empty
  bool pending() const;

 private:
  mutable std::mutex m_mutex;
  std::optional<Pair> m_pair;
};

// A code verifier: the bytes in base64url without padding (32 bytes give 43 characters).
std::string verifier_of(std::span<const std::uint8_t> bytes);
// The S256 challenge of a verifier.
std::string challenge_of(std::string_view verifier);

// The web application's addresses, on `home` with its path, query and fragment replaced.
util::url::Url browser_address(const util::url::Url& home, std::string_view challenge);
util::url::Url hand_over_address(const util::url::Url& home, std::string_view code, std::string_view verifier,
                                 std::string_view redirect);

// The page went to the sign-in path: open the browser's sign-in page and remember the verifier.
void start(host::Host& host, const util::url::Url& home, const util::url::Url& url);
// A deep link "sorvi://auth?code=…": load the hand-over page in the main window.
void finish(host::Host& host, const util::url::Url& home, const util::url::Url& url);

}  // namespace sign_in
