#pragma once
// Minisign signatures on libsodium: the public-key and signature file formats, the legacy
// (Ed25519 over the data) and pre-hashed (Ed25519 over BLAKE2b-512 of the data) kinds, and the
// global signature over the trusted comment.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace updates::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": BLAKE2b-512 of the data is signed; "Ed": the data itself
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file ("untrusted comment: ...\n<Base64 of Ed, key id, key>\n").
util::Result<PublicKey> parse_public_key(std::string_view file);
// The text of a signature file (four lines: untrusted comment, signature, trusted comment,
// global signature).
util::Result<Signature> parse_signature(std::string_view file);

// Checks `data` against the signature and the trusted comment against the global signature.
util::Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

// The whole check from the Base64 texts the configuration and the manifest carry; gives the
// trusted comment on success.
util::Result<std::string> verify_base64(std::string_view pubkey_base64, std::string_view signature_base64,
                                        std::span<const std::uint8_t> data);

// The signed version rule: the first tab-separated field of the trusted comment that begins with
// "version:" must name `offered` (leading "v"s dropped on both sides). Without such a field the
// signature passes only when it is not `required` to name its version.
util::Result<void> check_signed_version(std::string_view trusted_comment, std::string_view offered, bool required);

}  // namespace updates::minisign
