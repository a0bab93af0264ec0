#pragma once

// The one NSIS installer of a verified update archive: the archive's entries are checked, then
// the installer is extracted with its CRC-32 checked.

#include <filesystem>

#include "ovisk/base/error.h"

namespace ovisk::updater_helper {

namespace fs = std::filesystem;

// Extracts the archive's installer into `staging_dir` as a new file (an executable only its
// owner runs, on POSIX), flushed to disk, and gives its canonical path. Every entry is checked
// first, in index order; errors: "open NSIS updater archive", "updater archive contains an unsafe
// path", "NSIS updater archive must contain only one root executable", "NSIS updater archive
// cannot contain links", "NSIS updater archive contains multiple installers", "NSIS updater
// archive contains no installer", "create staged NSIS installer"; a failed read (a CRC mismatch
// included) is the ZIP reader's error, a failed file operation the system's.
Result<fs::path> extract_installer(const fs::path& archive, const fs::path& staging_dir);

}  // namespace ovisk::updater_helper
