#pragma once
// Test helper: a URL that the test expects to parse.
#include <gtest/gtest.h>

#include "util/url.h"

inline util::url::Url parse_url(std::string_view text) {
  auto u = util::url::parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : util::url::Url{};
}
