#pragma once

// Removes a folder with everything in it without ever following a link out of it.
//
// Windows: the folder is walked by path; an entry that is a reparse point (a symbolic link, a
// junction, a mount point) is removed itself, never entered, and read-only files lose that
// attribute before they are deleted.
// POSIX: the folder is walked through descriptors opened with O_NOFOLLOW relative to their
// parent, so a link is unlinked and a folder swapped for a link during the walk is not entered.

#include <filesystem>

#include "ovisk/base/error.h"

namespace ovisk::windows_update {

namespace fs = std::filesystem;

// Removes `name` inside `parent` (a link there is removed as a link). An entry already gone is
// removed; every other failure is the system's error (`is_not_found` never holds for it).
Result<void> remove_tree_without_links(const fs::path& parent, const fs::path& name);

}  // namespace ovisk::windows_update
