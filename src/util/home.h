#pragma once
// The user's home folder, by one rule wherever the program needs it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace util {

// $HOME when it is set and absolute; otherwise this user's entry in the password database, when
// that is absolute; none without either. A session may start the program without HOME.
std::optional<std::filesystem::path> home_folder();

// The rule on its inputs: `env` the value of HOME (null when unset), `passwd` the password
// database's home folder for this user, asked only when HOME does not serve.
std::optional<std::filesystem::path> home_folder(const char* env,
                                                 const std::function<std::optional<std::string>()>& passwd);

// This user's home folder in the password database (getpwuid_r), if it has one.
std::optional<std::string> passwd_home();

// Tests only: `lookup` answers in place of the password database while this lives.
class UsePasswd {
 public:
  explicit UsePasswd(std::function<std::optional<std::string>()> lookup);
  ~UsePasswd();
  UsePasswd(const UsePasswd&) = delete;
  UsePasswd& operator=(const UsePasswd&) = delete;

 private:
  std::function<std::optional<std::string>()> m_previous;
};

}  // namespace util
