#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ovisk::platform {

// The user's default locale name (Windows: GetUserDefaultLocaleName, with unpaired surrogates
// replaced by U+FFFD). POSIX has none beyond the environment: nullopt.
std::optional<std::string> user_default_locale_name();

// Bytes from the system's random source.
void random_bytes(std::span<std::uint8_t> out);
// A new random UUID, hyphenated lower case.
std::string new_uuid_v4();

std::uint32_t current_process_id();

}  // namespace ovisk::platform
