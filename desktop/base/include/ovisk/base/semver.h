#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "ovisk/base/error.h"

namespace ovisk {

// A semantic version: MAJOR.MINOR.PATCH[-PRE][+BUILD].
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, empty when none
  std::string build;  // ignored by precedence

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;

  // Precedence: build metadata does not count; a pre-release ranks below its release.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace ovisk
