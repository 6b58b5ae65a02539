// The picker: targets, hit-testing in stacking order, drags and clicks, the drawing rules on small
// synthetic screens, the PNG encoder (decoded again with libpng) and the time stamp.
#include <gtest/gtest.h>
#include <png.h>

#include "capture/picker.h"
#include "host/fake/fake_shortcuts.h"

using capture::picker::Picker;
using capture::picker::Picture;
using host::Point;
using host::Rect;

namespace {

// A picture whose every pixel tells its position: blue x, green y, red 200, unused 255.
Picture pattern(int w, int h) {
  Picture p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = &p.bits[(std::size_t(y) * w + x) * 4];
      px[0] = std::uint8_t(x);
      px[1] = std::uint8_t(y);
      px[2] = 200;
      px[3] = 255;
    }
  return p;
}

const std::uint8_t* at(const std::uint8_t* bits, int w, int x, int y) { return bits + (std::size_t(y) * w + x) * 4; }

TEST(Targets, MovedByTheOriginClippedAndDroppedWhenEmpty) {
  // Two monitors, the second left of the primary: the virtual screen starts at x = -100.
  Rect screen{-100, 0, 200, 100};
  std::vector<Rect> windows = {{-150, 10, -90, 50}, {300, 0, 400, 50}, {0, 0, 0, 40}, {50, 20, 250, 60}};
  std::vector<Rect> monitors = {{0, 0, 200, 100}, {-100, 0, 0, 80}};
  auto t = capture::picker::targets(windows, monitors, screen);
  EXPECT_EQ(t, (std::vector<Rect>{{0, 10, 10, 50}, {150, 20, 300, 60}, {100, 0, 300, 100}, {0, 0, 100, 80}}));
}

TEST(Picker, HitTestingPrefersTheTopMostWindowThenTheMonitor) {
  // A maximised window covering monitor 1 and a small window above it.
  std::vector<Rect> targets = {{10, 10, 30, 30}, {0, 0, 100, 60}, {0, 0, 100, 60}, {100, 0, 160, 60}};
  Picker p(targets, pattern(160, 60));
  EXPECT_EQ(p.frame_at({15, 15}), (Rect{10, 10, 30, 30}));
  EXPECT_EQ(p.frame_at({30, 30}), (Rect{0, 0, 100, 60}));  // right and bottom are exclusive
  EXPECT_EQ(p.frame_at({120, 5}), (Rect{100, 0, 160, 60}));
  Picker empty({}, pattern(10, 10));
  EXPECT_EQ(empty.frame_at({5, 5}), Rect{});
}

TEST(Picker, AClickWithinThreePixelsPicksTheTargetAndFourMakeARectangle) {
  std::vector<Rect> targets = {{10, 10, 30, 30}, {0, 0, 100, 60}};
  struct Case {
    Point down, up;
    std::optional<Rect> chosen;
  } cases[] = {
      {{15, 15}, {18, 12}, Rect{10, 10, 30, 30}},
      {{15, 15}, {19, 17}, Rect{15, 15, 19, 17}},  // four pixels: a rectangle between the two points
      {{50, 40}, {20, 5}, Rect{20, 5, 50, 40}},    // dragging up and left: negative extents
      {{50, 40}, {-30, 90}, Rect{0, 40, 50, 60}},  // beyond the overlay: clamped to the picture
      {{50, 10}, {50, 40}, std::nullopt},          // vertical only: zero width, no choice
  };
  for (const auto& c : cases) {
    Picker p(targets, pattern(100, 60));
    p.pointer_moved(c.down);
    p.left_pressed(c.down);
    bool done = false;
    p.left_released(c.up, done);
    EXPECT_TRUE(done);
    EXPECT_EQ(p.chosen(), c.chosen) << c.down.x << "," << c.down.y << " -> " << c.up.x << "," << c.up.y;
  }
}

TEST(Picker, HoverReportsOldAndNewFramesOnlyWhenTheFrameChanges) {
  Picker p({{10, 10, 30, 30}, {0, 0, 100, 60}}, pattern(100, 60));
  EXPECT_EQ(p.pointer_moved({5, 5}), (std::vector<Rect>{{}, {0, 0, 100, 60}}));
  EXPECT_TRUE(p.pointer_moved({6, 5}).empty());
  EXPECT_EQ(p.pointer_moved({12, 12}), (std::vector<Rect>{{0, 0, 100, 60}, {10, 10, 30, 30}}));
  // A release without a press closes nothing.
  bool done = true;
  p.left_released({12, 12}, done);
  EXPECT_FALSE(done);
  EXPECT_FALSE(p.chosen());
  // A release over no target ends the pick with no choice.
  Picker none({}, pattern(10, 10));
  none.left_pressed({1, 1});
  none.left_released({2, 2}, done);
  EXPECT_TRUE(done);
  EXPECT_FALSE(none.chosen());
}

TEST(Picker, CancelWhileDraggingChoosesNothing) {
  Picker p({{0, 0, 100, 60}}, pattern(100, 60));
  p.left_pressed({10, 10});
  p.pointer_moved({40, 40});
  p.cancel();
  EXPECT_FALSE(p.chosen());
  EXPECT_FALSE(p.dragging());
}

TEST(Drawing, DimOutsideTheFrameFullInsideAndATwoPixelBorder) {
  Picture image = pattern(12, 10);
  Picker p({{2, 2, 9, 8}}, image);
  p.pointer_moved({4, 4});
  const std::uint8_t* c = p.draw({0, 0, 12, 10});
  // Outside: 5/9 of every byte (255 becomes 141).
  EXPECT_EQ(at(c, 12, 0, 0)[2], 200 * 5 / 9);
  EXPECT_EQ(at(c, 12, 11, 9)[3], 141);
  EXPECT_EQ(at(c, 12, 11, 9)[0], 11 * 5 / 9);
  // The border: the outer two rings of the frame.
  for (Point q : {Point{2, 2}, Point{3, 3}, Point{8, 7}, Point{7, 6}, Point{5, 2}, Point{2, 5}}) {
    const std::uint8_t* px = at(c, 12, q.x, q.y);
    EXPECT_EQ((std::vector<int>{px[0], px[1], px[2]}), (std::vector<int>{75, 210, 242})) << q.x << "," << q.y;
  }
  // Inside the border: the frozen screen at full brightness.
  for (Point q : {Point{4, 4}, Point{6, 5}}) {
    EXPECT_EQ(0, std::memcmp(at(c, 12, q.x, q.y), at(image.bits.data(), 12, q.x, q.y), 4)) << q.x << "," << q.y;
  }
}

TEST(Drawing, OnlyTheDirtyRectangleIsComposed) {
  Picker p({{0, 0, 6, 6}}, pattern(8, 8));
  const std::uint8_t* c = p.draw({0, 0, 8, 8});  // nothing highlighted yet: all dimmed
  EXPECT_EQ(at(c, 8, 3, 3)[2], 200 * 5 / 9);
  p.pointer_moved({1, 1});
  c = p.draw({0, 0, 2, 2});
  EXPECT_EQ(at(c, 8, 0, 0)[0], 75);           // border
  EXPECT_EQ(at(c, 8, 5, 5)[0], 75);           // the border is drawn whole in the back buffer
  EXPECT_EQ(at(c, 8, 3, 3)[2], 200 * 5 / 9);  // inside the frame but outside the dirty area
  c = p.draw({0, 0, 8, 8});
  EXPECT_EQ(at(c, 8, 3, 3)[2], 200);
  // Leaving the target: only the repainted corner goes back to dim.
  p.pointer_moved({7, 7});
  c = p.draw({0, 0, 2, 2});
  EXPECT_EQ(at(c, 8, 0, 0)[2], 200 * 5 / 9);
  EXPECT_EQ(at(c, 8, 3, 3)[2], 200);
  EXPECT_EQ(at(c, 8, 5, 5)[0], 75);
}

TEST(Drawing, DimmingTakesFiveNinthsOfEveryByteAtEveryLengthAndOffset) {
  std::vector<std::uint8_t> from(300);
  for (std::size_t i = 0; i < from.size(); ++i) from[i] = std::uint8_t(i);  // every byte value
  for (std::size_t offset : {0, 1, 3}) {
    for (std::size_t n : {0, 1, 63, 64, 65, 127, 128, 256, 297}) {
      std::vector<std::uint8_t> to(from.size() + 2, 0xAA);
      capture::picker::dim(from.data() + offset, to.data() + 1, n);
      EXPECT_EQ(to[0], 0xAA);
      EXPECT_EQ(to[n + 1], 0xAA) << "wrote past the end, n = " << n;
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(to[i + 1], from[offset + i] * 5 / 9) << "byte " << int(from[offset + i]) << ", n = " << n;
    }
  }
}

struct Decoded {
  int width = 0, height = 0, color = -1, depth = 0, interlace = -1;
  std::vector<std::uint8_t> rgb;
};

Decoded decode(const std::vector<std::uint8_t>& bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Decoded d;
  EXPECT_TRUE(png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()));
  img.format = PNG_FORMAT_RGB;
  d.width = int(img.width);
  d.height = int(img.height);
  d.rgb.resize(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, d.rgb.data(), 0, nullptr));
  // The header's own fields.
  auto be32 = [&](std::size_t at) {
    return int(bytes[at]) << 24 | int(bytes[at + 1]) << 16 | int(bytes[at + 2]) << 8 | int(bytes[at + 3]);
  };
  EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "IHDR");
  EXPECT_EQ(be32(16), d.width);
  d.depth = bytes[24];
  d.color = bytes[25];
  d.interlace = bytes[28];
  return d;
}

TEST(Png, TheAreaDecodesToTheFrozenScreen) {
  Picture image = pattern(200, 120);
  Rect area{30, 40, 130, 90};  // 100 x 50
  auto bytes = capture::picker::png(image.bits.data(), image.bits.size(), 200, area);
  ASSERT_TRUE(bytes) << bytes.error();
  Decoded d = decode(*bytes);
  EXPECT_EQ(d.width, 100);
  EXPECT_EQ(d.height, 50);
  EXPECT_EQ(d.depth, 8);
  EXPECT_EQ(d.color, 2);
  EXPECT_EQ(d.interlace, 0);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 100; ++x) {
      const std::uint8_t* px = &d.rgb[(std::size_t(y) * 100 + x) * 3];
      ASSERT_EQ((std::vector<int>{px[0], px[1], px[2]}), (std::vector<int>{200, (40 + y), (30 + x)})) << x << "," << y;
    }
  // Only the signature, IHDR, IDAT and IEND.
  std::vector<std::string> chunks;
  for (std::size_t at = 8; at + 8 <= bytes->size();) {
    std::size_t len = std::size_t((*bytes)[at]) << 24 | std::size_t((*bytes)[at + 1]) << 16 |
                      std::size_t((*bytes)[at + 2]) << 8 | (*bytes)[at + 3];
    std::string type(bytes->begin() + long(at) + 4, bytes->begin() + long(at) + 8);
    if (chunks.empty() || chunks.back() != type) chunks.push_back(type);
    at += 12 + len;
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(Png, AnAreaOutsideThePictureIsRefused) {
  Picture image = pattern(10, 10);
  EXPECT_FALSE(capture::picker::png(image.bits.data(), image.bits.size(), 10, {0, 0, 11, 10}));
  EXPECT_FALSE(capture::picker::png(image.bits.data(), image.bits.size(), 10, {0, 5, 10, 11}));
  EXPECT_FALSE(capture::picker::png(image.bits.data(), image.bits.size(), 10, {3, 3, 3, 5}));
}

TEST(Stamp, TwoDigitFieldsButTheYear) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  EXPECT_EQ(capture::picker::stamp(t), "2026-03-04 at 09.05.07");
  t.tm_year = 12345 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  EXPECT_EQ(capture::picker::stamp(t), "12345-12-31 at 23.05.07");
}

TEST(Pick, ThePictureOfTheChosenAreaComesBack) {
  host::fake::FakeScreen screen;
  screen.area = {-40, 0, 60, 50};
  screen.pixels = pattern(100, 50).bits;
  screen.window_list = {{-30, 10, 0, 30}};
  screen.monitor_list = {{0, 0, 60, 50}, {-40, 0, 0, 50}};
  screen.drive = [](host::OverlayClient& c) {
    c.pointer_moved({15, 15});
    c.left_pressed({15, 15});
    bool done = false;
    c.left_released({16, 16}, done);
  };
  auto picked = capture::picker::pick(screen);
  ASSERT_TRUE(picked && *picked);
  Decoded d = decode(**picked);
  EXPECT_EQ(d.width, 30);
  EXPECT_EQ(d.height, 20);
  EXPECT_EQ(d.rgb[0], 200);
  EXPECT_EQ(d.rgb[1], 10);  // y of the window's top in picture coordinates
  EXPECT_EQ(d.rgb[2], 10);  // x: -30 moved by 40

  screen.drive = [](host::OverlayClient& c) { c.cancel(); };
  picked = capture::picker::pick(screen);
  ASSERT_TRUE(picked);
  EXPECT_FALSE(*picked);

  screen.area = {0, 0, 0, 10};
  EXPECT_EQ(capture::picker::pick(screen).error(), "no screen");
}

}  // namespace
