#include "config/url_pattern.h"

#include <gtest/gtest.h>

#include "parse_url.h"

using config::LabelPattern;
using config::UrlPattern;

TEST(UrlPattern, MatchesByComponent) {
  struct Case {
    const char* pattern;
    const char* address;
    bool match;
  };
  const Case cases[] = {
      {"https://sorvi.app/*", "https://sorvi.app/", true},
      {"https://sorvi.app/*", "https://sorvi.app/library/refs?x=1#top", true},
      {"https://sorvi.app/*", "https://SORVI.app:443/a", true},  // default port, host case
      {"https://sorvi.app/*", "https://sorvi.app:8443/", false},
      {"https://sorvi.app/*", "http://sorvi.app/", false},
      {"https://sorvi.app/*", "https://sorvi.app.evil.net/", false},
      {"https://sorvi.app/*", "https://evil.net/sorvi.app/", false},
      {"https://sorvi.app/*", "https://sorvi.app@evil.net/", false},
      {"https://sorvi.app/*", "https://sorvi.app./", false},
      {"https://sorvi.app/*", "https://www.sorvi.app/", false},
      {"https://sorvi.app", "https://sorvi.app/any/path", true},  // a path left out matches any
      {"https://sorvi.app/", "https://sorvi.app/any/path", true},
      {"https://sorvi.app/docs/*", "https://sorvi.app/docs/a", true},
      {"https://sorvi.app/docs/*", "https://sorvi.app/doc", false},
      {"https://sorvi.app/x?a=1", "https://sorvi.app/x?a=2", false},
      {"https://sorvi.app/x?a=1", "https://sorvi.app/x?a=1#f", true},
      {"http://localhost:*", "http://localhost:5173/", true},
      {"http://localhost:*", "http://localhost/", true},
      {"http://localhost:8080/*", "http://localhost:8080/", true},
      {"http://localhost:8080/*", "http://localhost:8081/", false},
      {"http://localhost:80/*", "http://localhost/", true},  // a default port in the pattern
      {R"(http://(localhost|127\.0\.0\.1|\[::1\]):*/*)", "http://127.0.0.1:3000/x", true},
      {R"(http://(localhost|127\.0\.0\.1|\[::1\]):*/*)", "http://[::1]:3000/x", true},
      {R"(http://(localhost|127\.0\.0\.1|\[::1\]):*/*)", "http://127.0.0.2/", false},
      {R"(http://(localhost|127\.0\.0\.1|\[::1\]):*/*)", "https://localhost/", false},
      {"*://sorvi.app/*", "ftp://sorvi.app/", true},
  };
  for (const auto& c : cases) {
    auto p = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->matches(parse_url(c.address)), c.match) << c.pattern << " vs " << c.address;
  }
}

TEST(UrlPattern, RefusesWhatItDoesNotSupport) {
  for (const char* text : {"", "sorvi.app/*", "://sorvi.app", "https://", "https://:8080/", "https://a:port/",
                           "https://a:70000/", "https://u@sorvi.app/", "https://sorvi.app/:id", "https://a/x{y}",
                           "https://[::1/", "https://a/\\"})
    EXPECT_FALSE(UrlPattern::compile(text)) << '"' << text << '"';
}

TEST(LabelPattern, ShellWildcardsOverTheWholeLabel) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},      {"main", "Main", false},     {"main", "main2", false},
      {"main", "xmain", false},    {"main", "", false},         {"", "", true},
      {"*", "", true},             {"*", "anything", true},     {"m*", "main", true},
      {"*n", "main", true},        {"m*n", "mn", true},         {"m*x", "main", false},
      {"a*b*c", "aXbYbZc", true},  {"a*b*c", "aXbYbZ", false},  {"ma?n", "main", true},
      {"ma?n", "man", false},      {"[mn]ain", "nain", true},   {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},     {"[!a-c]x", "dx", true},     {"[!a-c]x", "bx", false},
      {"[]]", "]", true},          {"\\*", "*", true},          {"\\*", "a", false},
      {"**", "ab", true},
  };
  for (const auto& c : cases) {
    auto p = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " vs " << c.label;
  }
  EXPECT_FALSE(LabelPattern::compile("[abc"));
  EXPECT_FALSE(LabelPattern::compile("abc\\"));
}
