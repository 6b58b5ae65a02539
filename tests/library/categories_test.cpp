/*
 * Runs tables of sample texts through the category guesser and the name normalizer, then pins the
 * fixed list of category names and its keyword table. The expected lists are compared with their
 * order, so the order of an answer is part of what is tested.
 */
#include "library/categories.h"

#include <gtest/gtest.h>

namespace {

using library::categories::guess;
using library::categories::normalize;
using V = std::vector<std::string>;

// Answers come in the order of the names table, not of the text: in the last row "Data" is read
// first and "drag" last, yet Drag is second and Data ends the list. Keywords match whole words, so
// "Hovered" and "cardboard" give nothing.
TEST(CategoriesTest, Guess) {
  struct Case {
    std::string_view text;
    V names;
  } cases[] = {
      {"", {}},
      {"a calm landscape", {}},
      {"Hover states for cards", {"Hover", "Cards"}},
      {"Hovered", {}},
      {"cardboard", {}},
      {"database", {}},
      {"progresses", {}},
      {"progress bar", {"Feedback"}},
      {"said", {}},
      {"AI-powered search", {"AI"}},
      {"the AI's answer", {"AI"}},
      {"3D scene", {"Canvas"}},
      {"Three.js demo", {"Canvas"}},
      {"three-js", {}},
      {"mouse-over", {"Hover"}},
      {"\xC3\xA9hover", {}},             // é is a letter
      {"hover\xC3\xA9", {}},
      {"\xE2\x80\x94hover\xE2\x80\x94", {"Hover"}},  // em dashes separate words
      {"hover2", {}},                    // digits are word characters
      {"context  menu", {"Menus"}},
      {"SCROLL", {"Scroll"}},
      {"cards.", {"Cards"}},
      {"cardss", {}},
      {"hovers hovered", {"Hover"}},
      {"hoveredhover", {}},
      {"xhover hover", {"Hover"}},       // the second occurrence passes
      {"Data grid with charts, a chat agent, a modal and a sticky toast while you drag",
       {"Scroll", "Drag", "Panels", "Feedback", "AI", "Lists", "Data"}},
  };
  for (const auto& c : cases) EXPECT_EQ(guess(c.text), c.names) << c.text;
}

// Here the caller's order stays: "ai" before "drag" gives AI, Drag, though the table has Drag
// first. Case and outer blanks are ignored, repeats and unknown names dropped.
TEST(CategoriesTest, Normalize) {
  struct Case {
    V in, out;
  } cases[] = {
      {{"hover", "HOVER", "Sliders", " Drag", "ai", "drag"}, {"Hover", "AI", "Drag"}},
      {{}, {}},
      {{"nothing", "Hoverx", ""}, {}},
      {{"data", "Data", "DATA", "lists"}, {"Data", "Lists"}},
      {{"H\xC3\x96VER"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.out);
}

TEST(CategoriesTest, TableAndNames) {
  const auto& names = library::categories::names();
  const std::array<std::string_view, 12> want{"Hover",  "Scroll", "Drag",   "Menus",  "Panels", "Feedback",
                                              "Cards",  "Canvas", "Reveal", "AI",     "Lists",  "Data"};
  EXPECT_EQ(names, want);
  for (const auto& c : library::categories::CATEGORIES) EXPECT_FALSE(c.keywords.empty()) << c.name;
  EXPECT_EQ(library::categories::CATEGORIES[3].keywords[2], "context menu");
}

}  // namespace
