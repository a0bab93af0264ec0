#pragma once

// Removal of an update attempt's staging folder.

#include <filesystem>

#include "ovisk/base/error.h"
#include "windows_update/update_attempt.h"

namespace ovisk::windows_update {

namespace fs = std::filesystem;

inline constexpr char kStagingDirRefused[] =
    "refused to remove a Windows update staging directory that is not the attempt's own";

// Removes the attempt's staging folder with everything in it: the parent folder of its
// `helper_executable_path`, and only when that is the folder named by its own `attempt_id`
// directly inside the real path of `updates_dir`. Any other folder is refused (the error
// kStagingDirRefused), so a marker's paths never steer the removal anywhere else. Links inside
// are removed as links, never followed. A folder that is already gone (or has no `updates_dir`)
// counts as removed.
Result<void> remove_attempt_staging_dir(const fs::path& updates_dir, const UpdateAttempt& attempt);

}  // namespace ovisk::windows_update
