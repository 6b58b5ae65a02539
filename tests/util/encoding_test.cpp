/*
 * Checks the encoders and decoders with round trips, known answers and malformed input. Three of
 * the tests walk a table, where a new case is one more row, and name the failing case in their
 * output. The tests share no state and can run in any order.
 */
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <set>

using util::Base64;

TEST(Base64, RoundTripsEveryLengthInEveryVariant) {
  for (auto v : {Base64::standard, Base64::standard_nopad, Base64::url, Base64::url_nopad}) {
    // Lengths 0 to 69 meet each remainder of division by three many times, so two, one and no
    // padding characters all occur.
    for (std::size_t n = 0; n < 70; ++n) {
      util::Bytes b(n);
      // The values wrap at 256, starting 250, 31, 68, so high and low bytes are mixed.
      for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 250);
      auto text = util::base64_encode(b, v);
      auto back = util::base64_decode(text, v);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, b);
    }
  }
}

TEST(Base64, PublicEncoderWritesWhatTheConstantTimeOneWrites) {
  for (std::size_t n = 0; n < 300; ++n) {
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 131 + n * 7);
    // A question mark is not in the base64 alphabet, so a position that the encoder skips shows
    // up. The comparison of whole strings also checks that base64_size gives the exact length.
    std::string out(util::base64_size(n), '?');
    util::base64_encode_public(b, out.data());
    ASSERT_EQ(out, util::base64_encode(b)) << n;
  }
}

TEST(Base64, KnownAnswers) {
  struct Case { std::string in; Base64 v; std::string out; };
  const Case cases[] = {
      {"", Base64::standard, ""},
      {"f", Base64::standard, "Zg=="},
      {"fo", Base64::standard, "Zm8="},
      {"foo", Base64::standard, "Zm9v"},
      {"\xfb\xff", Base64::standard, "+/8="},
      {"\xfb\xff", Base64::url, "-_8="},
      {"\xfb\xff", Base64::url_nopad, "-_8"},
      {"f", Base64::standard_nopad, "Zg"},
  };
  // The bytes fb ff split into the six-bit values 62, 63 and 60. The first two are where the
  // alphabets differ: + and / in standard text, - and _ in url text.
  for (const auto& c : cases) EXPECT_EQ(util::base64_encode(c.in, c.v), c.out) << c.out;
}

// Each byte string may have only one accepted text per variant. For example, "Zg==" is "f", while
// "Zh==" has the same first eight bits and a 1 among the four unused ones, so it must fail instead
// of decoding to "f" too.
TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
  struct Case { std::string text; Base64 v; };
  const Case bad[] = {
      {"Zg", Base64::standard},     // padding missing
      {"Zg=", Base64::standard},    // short padding
      {"Zh==", Base64::standard},   // unused bits set
      {"Zm9=", Base64::standard},   // unused bits set (one pad)
      {"Zm 9v", Base64::standard},  // blank
      {"Zm9v\n", Base64::standard}, // line break
      {"-_8=", Base64::standard},   // url alphabet in standard text
      {"+/8=", Base64::url},        // standard alphabet in url text
      {"Zg==", Base64::url_nopad},  // padding where none belongs
      {"Z", Base64::url_nopad},     // impossible length
      {"=Zg=", Base64::standard},   // padding in front
      {"Zg==Zg==", Base64::standard},
      {"A===", Base64::standard},
  };
  for (const auto& c : bad) EXPECT_FALSE(util::base64_decode(c.text, c.v)) << c.text;
}

TEST(Sha256, KnownAnswers) {
  // Empty input is a valid message with a digest of its own. The comparison also fixes lower-case
  // hex.
  EXPECT_EQ(util::hex(util::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(util::hex(util::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Uuid, HasVersion4ShapeAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = util::uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(id[j], '-');
      } else {
        ASSERT_TRUE((id[j] >= '0' && id[j] <= '9') || (id[j] >= 'a' && id[j] <= 'f')) << id;
      }
    }
    // Position 14 holds the version digit. Position 19 starts with the variant bits 10, which
    // leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  // A set drops duplicates, so 200 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Utf8Lossy, EachMaximalIllFormedSubpartBecomesOneReplacement) {
  // U+FFFD in UTF-8. A cut sequence that could still have become valid gives one of these: E2 82
  // is a proper start, so it yields one. In E0 80 AF the 80 may not follow E0, so each of the
  // three bytes stands alone and yields its own.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"empty", "", ""},
      {"ascii", "plain text", "plain text"},
      {"valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"edges of the range", "\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      {"nul stays", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"cut two-byte", "\xC3", R},
      {"cut three-byte", "\xE2\x82", R},
      {"cut three-byte then ascii", "\xE2\x82" "a", R + "a"},
      {"cut four-byte", "\xF0\x9F\x98", R},
      {"cut four-byte then ascii", "a\xF0\x9F\x98" "b", "a" + R + "b"},
      {"cut then a new lead", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
      {"overlong two-byte", "\xC0\xAF", R + R},
      {"overlong C1", "\xC1\xBF", R + R},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", R + R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"last surrogate", "\xED\xBF\xBF", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead", "\xF5\x80\x80\x80", R + R + R + R},
      {"stray continuation", "\x80", R},
      {"stray continuations", "a\x80\xBF" "b", "a" + R + R + "b"},
      {"too many continuations", "\xC3\xA9\x80", "\xC3\xA9" + R},
      {"FE and FF", "\xFF\xFE", R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::utf8_lossy(c.in), c.out) << c.what;
    // No input holds U+FFFD itself, so the text is well-formed exactly when it stays as it is.
    EXPECT_EQ(util::is_utf8(c.in), c.out == c.in) << c.what;
  }
}
