#pragma once

// minisign signatures over update archives, checked with libsodium. A public key is configured as
// the Base64 of a minisign public-key file; a signature arrives as the Base64 of a ".minisig"
// file. Both the prehashed algorithm "ED" (Ed25519 over the BLAKE2b-512 of the data) and the
// legacy "Ed" (Ed25519 over the data itself) verify; the key id must match, and the global
// signature over the signature and its trusted comment must verify too.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ovisk/base/error.h"

namespace ovisk::host {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads the configured key: Base64 of "untrusted comment: ...\n<key line>\n" (a file holding only
// the key line is taken too). Errors: "invalid update public key: {}".
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view configured);

// Reads a signature: Base64 of the four lines of a .minisig file. Errors: "invalid update
// signature: {}".
Result<MinisignSignature> parse_minisign_signature(std::string_view encoded);

// Verifies data given in pieces: prehashed signatures are hashed as the pieces arrive, so the data
// need not be read twice.
class MinisignVerifier {
 public:
  // Fails with "update signature was made by another key" when the key ids differ.
  static Result<MinisignVerifier> create(const MinisignPublicKey& key, const MinisignSignature& signature);

  void update(std::span<const std::uint8_t> piece);
  // `whole` is all the data that `update` saw (the legacy algorithm signs the data itself).
  // Errors: "update signature does not verify", "update signature's trusted comment does not
  // verify".
  Result<void> finish(std::span<const std::uint8_t> whole);

 private:
  MinisignVerifier() = default;
  MinisignPublicKey key_;
  MinisignSignature signature_;
  alignas(64) unsigned char blake2b_[384];  // libsodium's crypto_generichash_blake2b_state
};

// Verifies whole data at once.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data);

}  // namespace ovisk::host
