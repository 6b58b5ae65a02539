#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/encoding.h"
#include "util/semver.h"

namespace updates::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The file's lines, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string key_id_text(const KeyId& id) {
  // Written as minisign shows it: the little-endian number in upper-case hex.
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += digits[*it >> 4];
    out += digits[*it & 15];
  }
  return out;
}

bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

util::Result<PublicKey> parse_public_key(std::string_view file) {
  auto lines = lines_of(file);
  if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix))
    return util::fail("the public key is not a minisign public-key file");
  auto bytes = util::base64_decode(lines[1]);
  if (!bytes || bytes->size() != 42) return util::fail("the public key is not valid Base64 of a minisign key");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return util::fail("the public key is not an Ed25519 key");
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

util::Result<Signature> parse_signature(std::string_view file) {
  auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return util::fail("the signature is not a minisign signature file");
  auto bytes = util::base64_decode(lines[1]);
  if (!bytes || bytes->size() != 74) return util::fail("the signature is not valid Base64 of a minisign signature");
  Signature sig;
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') sig.prehashed = false;
  else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') sig.prehashed = true;
  else return util::fail("the signature's algorithm is not supported");
  std::copy_n(bytes->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = util::base64_decode(lines[3]);
  if (!global || global->size() != 64) return util::fail("the signature's global signature is not valid Base64");
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

util::Result<void> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
  if (!ensure_sodium()) return util::fail("the signature check could not start");
  if (key.key_id != sig.key_id)
    return util::fail("the signature was made with another key (" + key_id_text(sig.key_id) + ", expected " +
                      key_id_text(key.key_id) + ")");
  int ok;
  if (sig.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    ok = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (ok != 0) return util::fail("the signature does not match the downloaded file");
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return util::fail("the signature's trusted comment does not match its global signature");
  return {};
}

util::Result<std::string> verify_base64(std::string_view pubkey_base64, std::string_view signature_base64,
                                        std::span<const std::uint8_t> data) {
  auto key_file = util::base64_decode(pubkey_base64);
  if (!key_file) return util::fail("the public key is not valid Base64");
  auto sig_file = util::base64_decode(signature_base64);
  if (!sig_file) return util::fail("the signature is not valid Base64");
  auto key = parse_public_key(std::string_view(reinterpret_cast<const char*>(key_file->data()), key_file->size()));
  if (!key) return util::fail(key.error());
  auto sig = parse_signature(std::string_view(reinterpret_cast<const char*>(sig_file->data()), sig_file->size()));
  if (!sig) return util::fail(sig.error());
  if (auto ok = verify(*key, *sig, data); !ok) return util::fail(ok.error());
  return sig->trusted_comment;
}

util::Result<void> check_signed_version(std::string_view trusted_comment, std::string_view offered, bool required) {
  std::optional<std::string_view> signed_text;
  for (std::string_view rest = trusted_comment;;) {
    auto tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      signed_text = field.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_text && !required) return {};
  if (!signed_text) return util::fail("the signature does not name the version it was signed for");
  auto strip = [](std::string_view t) {
    while (t.starts_with('v')) t.remove_prefix(1);
    return t;
  };
  auto a = util::SemVer::parse(strip(*signed_text));
  auto b = util::SemVer::parse(strip(offered));
  const bool same = a && b ? a->identical(*b) : *signed_text == offered;
  if (!same)
    return util::fail("the signature was made for version " + std::string(*signed_text) + ", not for version " +
                      std::string(offered));
  return {};
}

}  // namespace updates::minisign
