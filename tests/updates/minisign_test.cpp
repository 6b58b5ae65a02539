/*
 * Checks the path from a Base64 key and a Base64 signature file to a verified trusted comment, and
 * then the rule that compares the version in that comment with the version on offer. Most inputs
 * come from a test signer with its own key; the known answers are fixed texts that keep the signer
 * and the verifier from merely agreeing with each other. The refusals are told apart by their
 * error texts.
 */
#include "updates/minisign.h"

#include <gtest/gtest.h>

#include "signer.h"

namespace updates::minisign {
namespace {

using test::bytes_of;

// The two control bytes at the end make this binary data rather than plain text.
constexpr std::string_view body = "an installer body\x01\x02";
constexpr std::string_view trusted = "timestamp:1700000000\tfile:sorvi.AppImage\tversion:0.2.0";

TEST(Minisign, BothKindsVerifyAndGiveTheTrustedComment) {
  test::Signer signer;
  for (bool prehashed : {true, false}) {
    auto comment = verify_base64(signer.public_key(), signer.signature(body, trusted, prehashed), bytes_of(body));
    ASSERT_TRUE(comment) << comment.error();
    // Success yields the text of the trusted comment itself, without the "trusted comment: "
    // prefix of the file.
    EXPECT_EQ(*comment, trusted);
  }
}

TEST(Minisign, TamperingFails) {
  test::Signer signer, other;
  const std::string sig_file = signer.signature_file(body, trusted);
  // The same key bytes under the signer's key id: only the signature check can refuse it.
  test::Signer impostor;
  // Copying the id gets impostor past the comparison of key ids, while its key pair stays its own.
  // Its expected error is therefore "does not match", where other, with a different id, gets
  // "another key".
  impostor.key_id = signer.key_id;

  std::string changed_comment = sig_file;
  // "version:0.2.0" is 8 + 5 = 13 characters, so the replacement keeps the length. The signature
  // over the body still holds after this; what fails is the second signature, which covers the
  // trusted comment.
  changed_comment.replace(changed_comment.find("version:0.2.0"), 13, "version:0.3.0");
  std::string changed_body(body);
  changed_body[0] = 'A';

  struct Case {
    const char* name;
    std::string pubkey;
    std::string signature;
    std::string data;
    std::string error;
  } cases[] = {
      {"another key", other.public_key(), util::base64_encode(sig_file), std::string(body), "another key"},
      {"another key, same id", impostor.public_key(), util::base64_encode(sig_file), std::string(body), "does not match"},
      {"changed body", signer.public_key(), util::base64_encode(sig_file), changed_body, "does not match"},
      {"changed trusted comment", signer.public_key(), util::base64_encode(changed_comment), std::string(body),
       "trusted comment"},
      {"not Base64", signer.public_key(), "%%%", std::string(body), "not valid Base64"},
      {"not a signature file", signer.public_key(), util::base64_encode("hello\n"), std::string(body), "not a minisign"},
      {"not a key file", util::base64_encode("hello\n"), util::base64_encode(sig_file), std::string(body),
       "not a minisign"},
  };
  for (const auto& c : cases) {
    auto r = verify_base64(c.pubkey, c.signature, bytes_of(c.data));
    ASSERT_FALSE(r) << c.name;
    // A refusal for the wrong reason would also count as a failure to verify, so the text has to
    // name the expected check.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST(Minisign, UnknownAlgorithmIsRefused) {
  test::Signer signer;
  std::string file = signer.signature_file(body, trusted);
  // The signature is the second line of the file, between the first and second line ends. Its
  // decoded bytes begin with two that name the algorithm, so changing raw[1] gives an unknown one.
  // Parsing alone refuses it, before a key or data is involved.
  auto line = file.substr(file.find('\n') + 1);
  line = line.substr(0, line.find('\n'));
  auto raw = *util::base64_decode(line);
  raw[1] = 'X';
  file.replace(file.find(line), line.size(), util::base64_encode(raw));
  auto sig = parse_signature(file);
  ASSERT_FALSE(sig);
  EXPECT_NE(sig.error().find("algorithm"), std::string::npos);
}

// Files made outside this program (OpenSSL's Ed25519 over the same bytes, the secret key's seed
// being the bytes 0x01..0x20, key id 01..08): the format is read as written, not as the test's
// signer writes it.
TEST(Minisign, KnownAnswers) {
  const std::string pub =
      "untrusted comment: minisign public key 0807060504030201\n"
      "RWQBAgMEBQYHCHm1Vi6P5lT5QHixEuipi6eQH4U65pW+1+DjkQutBJZk\n";
  const std::string legacy =
      "untrusted comment: signature from minisign secret key\n"
      "RWQBAgMEBQYHCHHctl8B0yVWE0ykTRMHFa2wIhCRmopH4BZ3PXQrQhiV6/HfPZv0R7hXreyYPwVYVcmkJgrZofltpMgvUL7HzgE=\n"
      "trusted comment: version:1.0.0\n"
      "sykKrgyIAuDEmrwdZGyVnsdzvnNYE9MFKupNta3sx3xKBgq+XVu5+efmK1fxQ6r1qfH+4GoY6IkbzEEs4x27Bw==\n";
  const std::string prehashed =
      "untrusted comment: signature from minisign secret key\n"
      "RUQBAgMEBQYHCOGqmS2DQcMmeNG3O1WViw0yTGNVKuVbs95j9eSOdzcbXpWhv0w6oje+qpAXwrss+zQMWkiV5+hoxZ/bpd55Ygs=\n"
      "trusted comment: version:1.0.0\n"
      "ecBldzuxZrNozsMmBlx9tr/PAOlACW1y+FyB4lMHi8Puaw5tT7eXMF8yabaZsSXn8SoOYW69qzhTBj9phQM+Cg==\n";
  // verify_base64 expects the whole key file, comment line included, wrapped in Base64 once more.
  const std::string key = util::base64_encode(pub);
  for (const std::string& file : {legacy, prehashed}) {
    auto comment = verify_base64(key, util::base64_encode(file), bytes_of("abc"));
    ASSERT_TRUE(comment) << comment.error();
    EXPECT_EQ(*comment, "version:1.0.0");
    EXPECT_FALSE(verify_base64(key, util::base64_encode(file), bytes_of("abd")));
    // Windows line ends read the same.
    std::string crlf;
    for (char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(verify_base64(key, util::base64_encode(crlf), bytes_of("abc")));
  }
  EXPECT_FALSE(parse_signature(legacy)->prehashed);
  EXPECT_TRUE(parse_signature(prehashed)->prehashed);
  // The test's signer writes what the outside tool wrote.
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  test::Signer signer;
  // Deriving the pair from the fixed seed replaces the signer's own keys with those behind the
  // known answers.
  crypto_sign_seed_keypair(signer.pk.data(), signer.sk.data(), seed.data());
  signer.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  // Ed25519 signatures are deterministic, so the same key and data must give the same bytes. The
  // first line, "untrusted comment: " (19) plus 34 characters and the line end, is 54 long; it is
  // not covered by a signature and is left out of the comparison.
  EXPECT_EQ(signer.signature_file("abc", "version:1.0.0", false).substr(54), legacy.substr(54));
}

TEST(Minisign, SignedVersionRule) {
  // A comment without a version field passes when required is false and fails when it is true.
  // Leading v letters are dropped on both sides, so version:0.2.0 matches an offered vv0.2.0.
  // Spaces are not trimmed: " version" is a different field name and counts as no version.
  struct Case {
    std::string comment;
    std::string offered;
    bool required;
    bool ok;
  } cases[] = {
      {"timestamp:1\tversion:0.2.0", "0.2.0", true, true},
      {"version:v0.2.0", "0.2.0", true, true},      // a leading v is dropped
      {"version:0.2.0", "vv0.2.0", true, true},
      {"version:0.2.0+build.1", "0.2.0", true, false},  // build metadata counts
      {"version:0.2.0-beta.1", "0.2.0", true, false},
      {"version:0.2.1", "0.2.0", true, false},
      {"file:x\tversion:0.2.0\tversion:0.3.0", "0.2.0", true, true},  // the first field counts
      {"timestamp:1\tfile:x", "0.2.0", true, false},                    // no version field
      {"timestamp:1\tfile:x", "0.2.0", false, true},
      {"Version:0.2.0", "0.2.0", true, false},                          // the field name is exact
      {"version:nightly", "nightly", true, true},                       // not versions: the texts match
      {"version:nightly", "0.2.0", true, false},
      {" version:0.2.0", "0.2.0", true, false},
  };
  for (const auto& c : cases) {
    auto r = check_signed_version(c.comment, c.offered, c.required);
    EXPECT_EQ(r.has_value(), c.ok) << c.comment << " / " << c.offered;
  }
  auto r = check_signed_version("version:0.1.0", "0.2.0", true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("0.1.0"), std::string::npos);
  EXPECT_NE(r.error().find("0.2.0"), std::string::npos);
}

}  // namespace
}  // namespace updates::minisign
