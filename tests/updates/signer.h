/*
 * A Signer draws its key pair and key id once, on construction, and its methods only read them. So
 * the public key text and the signatures of one object match each other, and do not match those of
 * a second object. public_key and signature wrap the whole text file in a second layer of base64.
 */
#pragma once
// A minisign signer for the tests: a fresh key pair, its public-key file and signature files of
// both kinds, made with libsodium.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/encoding.h"

namespace test {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Signer {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};

  Signer() {
    // sodium_init returns 1 when the library is already set up, so a second Signer passes; only a
    // negative result stops the test.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(key_id.data(), key_id.size());
  }

  std::string public_key_file() const {
    // Two letters, 8 bytes of key id and 32 of key make 42 bytes, which is 56 base64 characters
    // without padding.
    std::vector<std::uint8_t> b = {'E', 'd'};
    b.insert(b.end(), key_id.begin(), key_id.end());
    b.insert(b.end(), pk.begin(), pk.end());
    return "untrusted comment: minisign public key\n" + util::base64_encode(b) + "\n";
  }
  std::string public_key() const { return util::base64_encode(public_key_file()); }

  std::array<std::uint8_t, 64> sign_raw(std::span<const std::uint8_t> m) const {
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), sk.data());
    return sig;
  }

  std::string signature_file(std::string_view data, std::string_view trusted, bool prehashed = true) const {
    std::array<std::uint8_t, 64> sig{};
    if (prehashed) {
      std::array<std::uint8_t, 64> hash{};
      // An unkeyed 64-byte BLAKE2b hash is signed in place of the data, and the letter D below
      // tells the reader so.
      crypto_generichash(hash.data(), hash.size(), bytes_of(data).data(), data.size(), nullptr, 0);
      sig = sign_raw(hash);
    } else {
      sig = sign_raw(bytes_of(data));
    }
    std::vector<std::uint8_t> b = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    b.insert(b.end(), key_id.begin(), key_id.end());
    b.insert(b.end(), sig.begin(), sig.end());
    // The second signature covers the 64 raw signature bytes and then the trusted text, without
    // its "trusted comment: " label or line end. It ties that text to this signature.
    std::vector<std::uint8_t> global(sig.begin(), sig.end());
    global.insert(global.end(), trusted.begin(), trusted.end());
    auto g = sign_raw(global);
    return "untrusted comment: signature from minisign secret key\n" + util::base64_encode(b) +
           "\ntrusted comment: " + std::string(trusted) + "\n" + util::base64_encode(g) + "\n";
  }
  std::string signature(std::string_view data, std::string_view trusted, bool prehashed = true) const {
    return util::base64_encode(signature_file(data, trusted, prehashed));
  }
};

}  // namespace test
