/*
 * Reads the update-attempt marker at start and chooses one of three outcomes: nothing to report, a
 * recovery error for the bootstrap page, or a clean-up of a completed attempt. A start that
 * carries the attempt option confirms a pending hand-off by rewriting the marker as complete. A
 * later start on the same version only starts the clean-up again. The clean-up waits for the
 * helper process, reads the marker again, and removes the staging folder and then the marker;
 * whenever it stops early, the marker stays "complete" so the next start repeats it.
 */
#include "updater/startup_recovery.h"

#include <system_error>
#include <thread>

#include "ovisk/platform/os_error.h"
#include "state/labels.h"
#include "windows_update/process_identity.h"
#include "windows_update/staging_dir.h"
#include "windows_update/update_attempt.h"

namespace ovisk::host {
namespace {

using windows_update::UpdateAttempt;
using windows_update::UpdateAttemptPhase;

constexpr char kAttemptOption[] = "--desktop-update-attempt";

// Uses symlink_status, so a link whose target is gone still counts as present; any error while
// reading the status counts as absent.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Prefers the marker under the windows folder, then the one under the family folder. With neither,
// it returns the windows path so that the later read reports not-found there.
fs::path find_marker(const ProductFamilyDirs& dirs) {
  fs::path in_windows = dirs.windows / windows_update::kUpdateMarkerFileName;
  if (exists_at(in_windows)) return in_windows;
  fs::path in_family = dirs.family / windows_update::kUpdateMarkerFileName;
  if (exists_at(in_family)) return in_family;
  return in_windows;
}

// Starts at index 1 to skip the program's name. The first occurrence decides, and an option with
// nothing after it counts as absent.
std::optional<std::string> attempt_argument(std::span<const std::string> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != kAttemptOption) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

CompletedUpdate completed(const UpdateAttempt& record, const fs::path& marker) {
  return {record.attempt_id, record.helper_pid, record.helper_creation_time, marker};
}

// The record as it is now, when it is still this attempt's and "complete".
std::optional<UpdateAttempt> still_complete(const CompletedUpdate& update) {
  auto record = windows_update::read_update_marker(update.marker);
  if (!record || record->attempt_id != update.attempt_id ||
      record->phase != UpdateAttemptPhase::kComplete) {
    return std::nullopt;
  }
  return std::move(*record);
}

// Writes the error only into a record that is still complete for this attempt. A failed write is
// ignored, and either way the marker remains for the next start.
void note_unconfirmed_exit(const CompletedUpdate& update, std::string error) {
  auto record = still_complete(update);
  if (!record) return;
  record->error = std::move(error);
  (void)windows_update::write_update_marker(update.marker, *record);
}

}  // namespace

void start_detached_cleanup(CompletedUpdate update) {
  try {
    std::thread([update = std::move(update)] { cleanup_completed_update(update); }).detach();
  } catch (const std::system_error&) {
    // No thread: the next start on this version tries the clean-up again.
  }
}

Result<std::optional<std::string>> recover_windows_update_at_startup(
    const ProductFamilyDirs& dirs, std::span<const std::string> args, std::string_view version,
    std::string_view language, const CleanupStarter& start_cleanup) {
  // Every failure path below returns this same localized text; the caller gets no detail.
  const std::optional<std::string> report = std::string(label(language, "update_recovery_failed"));
  const fs::path marker = find_marker(dirs);
  auto record = windows_update::read_update_marker(marker);
  if (!record) {
    // No marker means no update was in progress; any other read failure is reported.
    if (platform::is_not_found(record.error())) return std::nullopt;
    return report;
  }

  // The hand-off is confirmed only when the attempt id, the running version and the pending phase
  // all match the record.
  if (auto attempt = attempt_argument(args)) {
    if (*attempt != record->attempt_id || version != record->target_version ||
        record->phase != UpdateAttemptPhase::kHandoffPending) {
      return report;
    }
    record->phase = UpdateAttemptPhase::kComplete;
    // Written before the clean-up starts, because the clean-up acts only on a record it reads back
    // as complete.
    record->error.reset();
    OVISK_TRY(windows_update::write_update_marker(marker, *record));
    start_cleanup(completed(*record, marker));
    return std::nullopt;
  }

  // A clean-up that did not finish at an earlier start is tried again.
  if (record->phase == UpdateAttemptPhase::kComplete && version == record->target_version) {
    start_cleanup(completed(*record, marker));
    return std::nullopt;
  }
  return report;
}

void cleanup_completed_update(const CompletedUpdate& update, std::chrono::nanoseconds helper_wait) {
  // Without both the pid and the creation time the helper cannot be identified, so nothing is
  // removed.
  if (!update.helper_pid || !update.helper_creation_time) {
    note_unconfirmed_exit(update, "Windows updater helper exit could not be confirmed: "
                                  "completed Windows update has no helper process identity");
    return;
  }
  auto gone = windows_update::wait_for_helper_exit({*update.helper_pid, *update.helper_creation_time},
                                                   helper_wait);
  if (!gone) {
    note_unconfirmed_exit(update, "Windows updater helper exit could not be confirmed: " +
                                      gone.error().chain());
    return;
  }
  // `gone` holds true when the helper ended and false when the wait ran out.
  if (!*gone) {
    note_unconfirmed_exit(update, "Windows updater helper did not exit before the cleanup deadline");
    return;
  }
  // Read again, so a record that was replaced or changed during the wait is left untouched.
  auto record = still_complete(update);
  if (!record) return;
  // Only the attempt's own folder inside "updates" beside the marker is ever removed.
  const fs::path updates_dir = update.marker.parent_path() / "updates";
  // When the folder is not removed, the marker stays so that a later start retries.
  if (!windows_update::remove_attempt_staging_dir(updates_dir, *record)) return;
  std::error_code ignored;
  // A removal error is ignored: a surviving complete marker makes the next start on this version
  // run the clean-up again.
  fs::remove(update.marker, ignored);
}

}  // namespace ovisk::host
