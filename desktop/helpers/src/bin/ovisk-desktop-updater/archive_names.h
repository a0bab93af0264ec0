#pragma once

// What an update archive's entry name may be. The names come from a downloaded archive and are
// judged as text alone, the same way on every system: names are split at "/" and "\".

#include <string_view>

namespace ovisk::updater_helper {

enum class ArchiveEntryKind {
  kDirectory,     // ends in "/" or "\": skipped
  kUnsafe,        // could reach outside the staging folder or a device
  kNotInstaller,  // safe, but not a single root name with the extension "exe"
  kInstaller,     // one root name ending in ".exe" (case counts)
};

// Unsafe: an empty name, an absolute name (a leading separator), any ":" (a drive letter or a
// stream), a ".." part, or a part that Windows opens as a device (CON, PRN, AUX, NUL, COM0-9,
// LPT0-9, CONIN$, CONOUT$, whatever the case and extension).
ArchiveEntryKind classify_archive_entry_name(std::string_view name);

}  // namespace ovisk::updater_helper
