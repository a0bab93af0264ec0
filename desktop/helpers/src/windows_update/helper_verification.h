#pragma once

// Checks that the update helper and the update archive are the files that the host verified:
// digests as 64 lower-case hexadecimal characters, compared exactly, and on Windows the helper's
// Authenticode signature and publisher.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ovisk/base/error.h"
#include "ovisk/platform/files.h"

namespace ovisk::windows_update {

namespace fs = std::filesystem;

// SHA-256 of the file, read in a streaming pass; the system's error passes unchanged.
Result<std::string> sha256_file_hex(const fs::path& file);
// The same of an open file, from its first byte whatever has been read of it.
Result<std::string> sha256_file_hex(platform::InputFile& file);

// The helper must have `expected_sha256`; with `authenticode_required` it must also carry a valid
// Authenticode signature whose signer's simple display name is `expected_publisher`. Without it,
// no publisher may be claimed. Where Authenticode does not exist, requiring it always fails.
Result<void> verify_updater_helper(const fs::path& helper, std::string_view expected_sha256,
                                   bool authenticode_required,
                                   const std::optional<std::string>& expected_publisher);

// Copies the shipped helper to `staged`, which must not exist yet, flushed to disk; gives the
// copy's canonical path. The copy is not verified here.
Result<fs::path> stage_updater_helper(const fs::path& bundled, const fs::path& staged);

}  // namespace ovisk::windows_update
