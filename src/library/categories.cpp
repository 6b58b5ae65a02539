#include "library/categories.h"

namespace library::categories {

const std::array<Category, 12> CATEGORIES{};

std::vector<std::string> guess(std::string_view) { return {}; }
std::vector<std::string> normalize(std::span<const std::string>) { return {}; }
const std::array<std::string_view, 12>& names() {
  static const std::array<std::string_view, 12> n{};
  return n;
}

}  // namespace library::categories
