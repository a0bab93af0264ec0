#pragma once

// What the shipped update helper's manifest must repeat, fixed when the host is built.

#include <optional>
#include <string>

namespace ovisk::host {

struct HelperBuildIdentity {
  std::string sha256;  // of the helper built with this host, lower-case hex
  bool authenticode_required = false;
  std::optional<std::string> expected_publisher;
};

// This build's identity: the digest of the helper linked with it (generated at build time).
HelperBuildIdentity helper_build_identity();

}  // namespace ovisk::host
