#pragma once

#include <string_view>

namespace ovisk::host {

// The fixed text of a label key in a language: English unless the code is exactly one of "zh",
// "es", "fr", "de", "ja", "pt"; "ovisk" for a key that the table does not hold.
std::string_view label(std::string_view language, std::string_view key);

}  // namespace ovisk::host
