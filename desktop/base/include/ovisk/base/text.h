#pragma once

// Text helpers: UTF-8 validity, Unicode White_Space trimming, UUID text, hexadecimal.

#include <array>
#include <cstdint>
#include <memory>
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

// SHA-256 through the platform's accelerated implementation, one file per backend:
// Linux: libcrypto's EVP digest (SHA extensions or SIMD where the processor has them).
// Windows: CNG's BCrypt hash objects.
// Both throw only when the platform cannot hash at all (std::bad_alloc when out of memory).

// SHA-256 of the bytes.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
inline std::array<std::uint8_t, 32> sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// SHA-256 over input given in pieces, for files hashed without holding them in memory. Move-only;
// `finish` ends it.
class Sha256Stream {
 public:
  Sha256Stream();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  std::array<std::uint8_t, 32> finish();

 private:
  struct Context;  // the backend's hash object
  struct ContextDeleter {
    void operator()(Context* context) const;
  };
  std::unique_ptr<Context, ContextDeleter> context_;
};

}  // namespace ovisk
