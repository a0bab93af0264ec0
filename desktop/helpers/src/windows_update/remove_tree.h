#pragma once

// Removes a folder with everything in it without ever following a link out of it.
//
// Windows: every entry is opened on itself, never through a reparse point, and judged on that
// handle: its real path (GetFinalPathNameByHandleW) must still be its parent's real path and its
// name, else the removal fails with kRemoveTreeOutside; a reparse point (a symbolic link, a
// junction, a mount point) is then removed itself, never entered; a folder is listed through its
// handle. Read-only files lose that attribute before they are deleted.
// POSIX: the folder is walked through descriptors opened with O_NOFOLLOW relative to their
// parent, so a link is unlinked and a folder swapped for a link during the walk is not entered.

#include <filesystem>

#include "ovisk/base/error.h"

namespace ovisk::windows_update {

namespace fs = std::filesystem;

inline constexpr char kRemoveTreeOutside[] = "refused to remove an entry that is not inside the folder being removed";

// Removes `name` inside `parent` (a link there is removed as a link). An entry already gone is
// removed; every other failure is the system's error or kRemoveTreeOutside (`is_not_found`
// never holds for it).
Result<void> remove_tree_without_links(const fs::path& parent, const fs::path& name);

}  // namespace ovisk::windows_update
