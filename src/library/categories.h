#pragma once
// The twelve fixed interaction categories and the rules that sort texts into them.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace library::categories {

struct Category {
  std::string_view name;                      // canonical spelling, stored and shown
  std::span<const std::string_view> keywords;  // lower case, matched as literal text
};

extern const std::array<Category, 12> CATEGORIES;

// The names of every category with a keyword that occurs in the text as a word
// (one plural "s" allowed), in table order.
std::vector<std::string> guess(std::string_view text);

// Category names in their canonical spelling (ASCII case-insensitive match), unknown names dropped,
// each kept at its first occurrence, in input order.
std::vector<std::string> normalize(std::span<const std::string> texts);

// The twelve names in table order.
const std::array<std::string_view, 12>& names();

}  // namespace library::categories
