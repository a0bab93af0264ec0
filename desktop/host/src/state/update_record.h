#pragma once

// What a check of the release feed found and what a download brought: the feed reader and the
// update client make them, the pending-update slot keeps them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovisk::host {

// What a check found: the offered version and what its download needs.
struct UpdateRecord {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // https
  std::string signature;  // Base64 of a .minisig file
};

using UpdateArchive = std::vector<std::uint8_t>;

}  // namespace ovisk::host
