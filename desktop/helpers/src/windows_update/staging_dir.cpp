#include "windows_update/staging_dir.h"

#include "ovisk/base/text.h"
#include "ovisk/platform/os_error.h"
#include "ovisk/platform/paths.h"
#include "windows_update/remove_tree.h"

namespace ovisk::windows_update {

Result<void> remove_attempt_staging_dir(const fs::path& updates_dir, const UpdateAttempt& attempt) {
  // The id names one folder: a UUID holds no separator, no "..", no drive.
  if (!is_uuid_text(attempt.attempt_id)) return fail(kStagingDirRefused);
  auto updates = platform::canonicalize(updates_dir);
  if (!updates) {
    if (platform::is_not_found(updates.error())) return {};
    return fail(std::move(updates.error()).context(kStagingDirRefused));
  }
  const fs::path requested = attempt.helper_executable_path.parent_path();
  if (requested.filename() != fs::path(attempt.attempt_id) || !requested.has_parent_path()) {
    return fail(kStagingDirRefused);
  }
  // Only the folder that holds the attempt's folder is resolved: the attempt's folder itself may
  // be a link, which is then removed as a link.
  auto holder = platform::canonicalize(requested.parent_path());
  if (!holder) return fail(std::move(holder.error()).context(kStagingDirRefused));
  if (*holder != *updates) return fail(kStagingDirRefused);
  return remove_tree_without_links(*updates, attempt.attempt_id);
}

}  // namespace ovisk::windows_update
