#pragma once

// Text helpers: UTF-8 validity, Unicode White_Space trimming, UUID text, hexadecimal.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovisk {

bool is_valid_utf8(std::string_view text);
// Replaces every ill-formed sequence (surrogates included) by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Removes characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

std::string ascii_lower(std::string_view text);

using UuidBytes = std::array<std::uint8_t, 16>;
// Turns 16 random bytes into a version-4 UUID in its hyphenated lower-case form.
std::string format_uuid_v4(UuidBytes random);
// True for the hyphenated form (36 characters; any case of hex digits).
bool is_uuid_text(std::string_view text);

std::string to_hex(std::span<const std::uint8_t> bytes);

// SHA-256 of the bytes.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
inline std::array<std::uint8_t, 32> sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// SHA-256 over input given in pieces, for files hashed without holding them in memory.
class Sha256Stream {
 public:
  Sha256Stream();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  std::array<std::uint8_t, 32> finish();

 private:
  alignas(16) unsigned char state_[128];  // libsodium's crypto_hash_sha256_state
};

}  // namespace ovisk
