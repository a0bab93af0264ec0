#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovisk::platform {

// The variable's value, or nullopt when it is unset (an empty value is not unset). Names compare
// as the system compares them (without case on Windows). POSIX gives the raw bytes; Windows gives
// UTF-8 with unpaired surrogates kept as three-byte sequences, so `is_valid_utf8` tells whether
// the value is valid Unicode either way.
std::optional<std::string> get_env(std::string_view name);

// Sets or, with nullopt, removes a variable of this process (tests and child set-up).
void set_env(std::string_view name, const std::optional<std::string>& value);

}  // namespace ovisk::platform
