#pragma once

// The one NSIS installer of a verified update archive: the archive's entries are checked, then
// the installer is extracted with its CRC-32 checked and its size bounded.

#include <cstdint>
#include <filesystem>

#include "ovisk/base/error.h"
#include "ovisk/platform/files.h"

namespace ovisk::updater_helper {

namespace fs = std::filesystem;

// The largest installer extracted: both the size its entry declares and the bytes written.
inline constexpr std::uint64_t kMaxInstallerBytes = std::uint64_t{1} << 30;  // 1 GiB

struct ExtractedInstaller {
  fs::path path;  // canonical
  // The installer as written, held open against change (`InputFile::open_unshared`) until its
  // process has started.
  platform::InputFile held;
};

// Extracts the installer of the archive open in `archive` into `staging_dir` as a new file (an
// executable only its owner runs, on POSIX), flushed to disk. Every entry is checked first, in
// index order; errors: "open NSIS updater archive", "updater archive contains an unsafe path",
// "NSIS updater archive must contain only one root executable", "NSIS updater archive cannot
// contain links", "NSIS updater archive contains multiple installers", "NSIS updater archive
// contains no installer", "create staged NSIS installer", "NSIS updater installer is larger than
// N bytes" (`max_bytes`), and "staged NSIS installer changed after extraction" when the file
// reopened to be held no longer holds the bytes written; a failed read (a CRC mismatch included)
// is the ZIP reader's error, a failed file operation the system's. A file that was created and
// then failed is removed.
Result<ExtractedInstaller> extract_installer(platform::InputFile& archive, const fs::path& staging_dir,
                                             std::uint64_t max_bytes = kMaxInstallerBytes);
// The same from the archive at that path, opened with `InputFile::open_unshared` (the system's
// error when it cannot be).
Result<ExtractedInstaller> extract_installer(const fs::path& archive, const fs::path& staging_dir,
                                             std::uint64_t max_bytes = kMaxInstallerBytes);

}  // namespace ovisk::updater_helper
