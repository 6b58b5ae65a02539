/*
 * Finds the home folder from an environment value first and a password lookup second, accepting
 * only absolute paths. The lookup sits in a replaceable global that the no-argument home_folder
 * reads at each call.
 */
#include "util/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace util {

std::optional<std::string> passwd_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit, so the buffer doubles and the call is repeated until the
    // buffer has reached 1 MiB.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A user without an entry gives rc 0 with `found` null.
    if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

std::optional<std::filesystem::path> home_folder(const char* env,
                                                 const std::function<std::optional<std::string>()>& passwd) {
  if (env && env[0] == '/') return std::filesystem::path(env);
  // Empty or relative: not a home folder, so the password database decides.
  auto entry = passwd ? passwd() : std::nullopt;
  if (entry && entry->starts_with('/')) return std::filesystem::path(*entry);
  return std::nullopt;
}

namespace {
std::function<std::optional<std::string>()> passwd_lookup = &passwd_home;
}

// Nested objects must end in reverse order, as each puts back what it found; the global has no
// lock.
UsePasswd::UsePasswd(std::function<std::optional<std::string>()> lookup) : m_previous(std::move(passwd_lookup)) {
  passwd_lookup = std::move(lookup);
}
UsePasswd::~UsePasswd() { passwd_lookup = std::move(m_previous); }

std::optional<std::filesystem::path> home_folder() { return home_folder(std::getenv("HOME"), passwd_lookup); }

}  // namespace util
