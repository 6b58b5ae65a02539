#include "config/icon.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

TEST(Icon, SidesBelowOneBecome32) {
  EXPECT_EQ(config::icon_side(0), 32);
  EXPECT_EQ(config::icon_side(-5), 32);
  EXPECT_EQ(config::icon_side(1), 1);
  EXPECT_EQ(config::icon_side(48), 48);
  auto img = config::load_icon(config::embedded_icons(), 0, -1);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 32);
  EXPECT_EQ(img->height, 32);
  EXPECT_EQ(img->rgba.size(), 32u * 32u * 4u);
}

TEST(Icon, TheExecutableCarriesNineSquareImages) {
  auto icons = config::embedded_icons();
  std::vector<int> sides;
  for (const auto& i : icons) {
    sides.push_back(i.size);
    auto img = config::decode_png(i.bytes);
    ASSERT_TRUE(img) << i.size;
    EXPECT_EQ(img->width, i.size);
    EXPECT_EQ(img->height, i.size);
  }
  EXPECT_EQ(sides, (std::vector<int>{32, 16, 20, 24, 40, 48, 64, 128, 256}));
}

TEST(Icon, LoadsAtTheAskedSize) {
  for (auto [w, h] : {std::pair{16, 16}, {22, 22}, {48, 48}, {300, 300}, {24, 32}}) {
    auto img = config::load_icon(config::embedded_icons(), w, h);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, w);
    EXPECT_EQ(img->height, h);
  }
  // Corners of the rounded square stay transparent, the middle is opaque.
  auto img = config::load_icon(config::embedded_icons(), 64, 64);
  EXPECT_EQ(img->rgba[3], 0);
  EXPECT_EQ(img->rgba[(32 * 64 + 32) * 4 + 3], 255);
}

TEST(Icon, NoImageIsNoIcon) {
  EXPECT_FALSE(config::load_icon({}, 32, 32));
  const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(config::decode_png(junk));
  EXPECT_FALSE(config::decode_png({}));
  const config::EmbeddedPng broken[] = {{32, junk}};
  EXPECT_FALSE(config::load_icon(broken, 32, 32));
}

TEST(Icon, AnUnreadableImageFallsBackToAnother) {
  auto good = read_file(std::string(SORVI_SOURCE_DIR) + "/assets/icons/icon-16.png");
  ASSERT_FALSE(good.empty());
  auto truncated = good;
  truncated.resize(truncated.size() / 2);
  const config::EmbeddedPng images[] = {{32, truncated}, {16, good}};
  auto img = config::load_icon(images, 32, 32);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 32);
}
