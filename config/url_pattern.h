#pragma once
// The part of the URL Pattern standard that the permission table needs, and shell-style wildcard
// patterns for window labels. Both compile once and then only match.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/url.h"

namespace config {

// One component of a URL pattern: "*" (anything), a literal, a group of literal alternatives
// written "(a|b)" with "\" escaping, or (pathname only) a literal prefix followed by "*".
struct PatternComponent {
  enum class Kind { any, exact, one_of, prefix };
  Kind kind = Kind::any;
  std::vector<std::string> texts;  // exact: one text; one_of: the alternatives; prefix: one text
  bool matches(std::string_view value) const;
};

// A compiled constructor-string pattern such as "https://sorvi.app/*" or "http://localhost:*".
// Components the text leaves out: username and password match anything; the port matches only
// the scheme's default; a missing, empty or "/" path, and a missing or empty query or fragment,
// become "*".
class UrlPattern {
 public:
  static util::Result<UrlPattern> compile(std::string_view source);
  bool matches(const util::url::Url& url) const;

 private:
  PatternComponent m_protocol, m_username, m_password, m_hostname, m_port, m_pathname, m_search, m_hash;
};

// Shell-style wildcard pattern ("*", "?", "[a-z]", "[!x]") over the whole text, case-sensitive.
class LabelPattern {
 public:
  static util::Result<LabelPattern> compile(std::string_view source);
  bool matches(std::string_view label) const;
  const std::string& source() const { return m_source; }

 private:
  struct Token {
    enum class Kind { literal, any_one, any_run, set };
    Kind kind = Kind::literal;
    char ch = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;  // set: inclusive ranges
  };
  std::string m_source;
  std::vector<Token> m_tokens;
};

}  // namespace config
