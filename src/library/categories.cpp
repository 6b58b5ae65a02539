/*
 * Sorts free text into a fixed set of categories by looking for keywords as whole words. guess()
 * lower-cases the text and tries each category's keywords through matches(), which checks the
 * characters on either side of a hit. normalize() instead takes category names that already exist
 * and brings them to the table's spelling. Both draw on the one CATEGORIES table, as does names().
 */
#include "library/categories.h"

#include <algorithm>

#include "library/unicode.h"
#include "util/text.h"

namespace library::categories {

namespace {

// Keywords must be in lower case: only the text is lowered before the search, so a capital here
// would never match.
constexpr std::string_view HOVER[] = {"hover", "cursor", "mouse"};
constexpr std::string_view SCROLL[] = {"scroll", "parallax", "sticky"};
constexpr std::string_view DRAG[] = {"drag", "swipe", "reorder", "gesture"};
constexpr std::string_view MENUS[] = {"menu", "dropdown", "context menu", "command", "cmdk", "navbar", "navigation"};
constexpr std::string_view PANELS[] = {"panel", "sidebar", "sheet", "drawer", "modal", "dialog"};
constexpr std::string_view FEEDBACK[] = {"toast",   "loading",  "loader", "success",
                                         "error",   "progress", "haptic", "notification"};
constexpr std::string_view CARDS[] = {"card", "tile"};
constexpr std::string_view CANVAS[] = {"canvas", "webgl", "shader", "3d", "three.js", "particles"};
constexpr std::string_view REVEAL[] = {"reveal", "transition", "intro", "appear", "stagger", "morph"};
constexpr std::string_view AI[] = {"ai", "agent", "chat", "llm", "gpt", "claude", "prompt"};
constexpr std::string_view LISTS[] = {"list", "table", "feed", "grid"};
constexpr std::string_view DATA[] = {"chart", "graph", "dashboard", "data", "analytics", "stats"};

// The code point that ends just before byte i (valid UTF-8 assumed), or none at the start.
std::optional<char32_t> before(std::string_view text, std::size_t i) {
  if (i == 0) return std::nullopt;
  // Steps back over continuation bytes to the character's first byte, at most four bytes in all,
  // the longest UTF-8 sequence. For a two-byte letter ending at i = 2, start goes from 1 to 0.
  std::size_t start = i - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && i - start < 4) --start;
  return unicode::decode(text, start).cp.value_or(0xFFFD);
}

bool word_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return false;
  auto d = unicode::decode(text, i);
  return unicode::is_alphanumeric(d.cp.value_or(0xFFFD));
}

// "ai" is not found in "email", where letters stand on both sides. In "email ai" the first hit
// fails the same way, the search goes on behind it, and the second hit matches.
bool matches(std::string_view text, std::string_view keyword) {
  for (std::size_t at = text.find(keyword); at != std::string_view::npos; at = text.find(keyword, at)) {
    const auto end = at + keyword.size();
    auto prev = before(text, at);
    const bool before_ok = !prev || !unicode::is_alphanumeric(*prev);
    bool after_ok = !word_at(text, end);
    // Allows a simple plural, so "cards" matches "card". Reading text[end] is in range because
    // word_at() was true there.
    if (!after_ok && text[end] == 's') after_ok = !word_at(text, end + 1);
    if (before_ok && after_ok) return true;
    at = end;
  }
  return false;
}

}  // namespace

// The order here is the order of the results of guess() and names(). The size is repeated in
// names(), so a new category needs both changed.
const std::array<Category, 12> CATEGORIES{{
    {"Hover", HOVER},
    {"Scroll", SCROLL},
    {"Drag", DRAG},
    {"Menus", MENUS},
    {"Panels", PANELS},
    {"Feedback", FEEDBACK},
    {"Cards", CARDS},
    {"Canvas", CANVAS},
    {"Reveal", REVEAL},
    {"AI", AI},
    {"Lists", LISTS},
    {"Data", DATA},
}};

std::vector<std::string> guess(std::string_view text) {
  const auto lower = unicode::to_lower(text);
  std::vector<std::string> out;
  for (const auto& c : CATEGORIES) {
    // One matching keyword is enough, so a category appears at most once however many of its words
    // occur.
    if (std::any_of(c.keywords.begin(), c.keywords.end(), [&](std::string_view k) { return matches(lower, k); })) {
      out.emplace_back(c.name);
    }
  }
  return out;
}

std::vector<std::string> normalize(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    auto it = std::find_if(CATEGORIES.begin(), CATEGORIES.end(), [&](const Category& c) { return util::text::equal_ignoring_case(c.name, t); });
    if (it == CATEGORIES.end()) continue;
    // Keeps the first of equal names, in input order: "cards", "menus", "Cards" gives "Cards",
    // "Menus". Unknown names were skipped above.
    if (std::find(out.begin(), out.end(), it->name) == out.end()) out.emplace_back(it->name);
  }
  return out;
}

const std::array<std::string_view, 12>& names() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::array<std::string_view, 12> all = [] {
    std::array<std::string_view, 12> n{};
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = CATEGORIES[i].name;
    return n;
  }();
  return all;
}

}  // namespace library::categories
