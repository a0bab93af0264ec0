/*
 * Runs the installer taken from the update archive and hands control to the updated host,
 * recording each phase in the marker file before acting on it. run_installer_handoff extracts the
 * installer, records installer_running, starts it and requires exit code 0, then records
 * handoff_pending and starts the updated host. It then polls the marker until that host writes
 * complete or failed. On time-out, end_unconfirmed_host stops the host if it is still running,
 * records failed and starts a recovery host. record_installer_failure records errors the same way,
 * and recovery_relaunch_started keeps a second recovery host from starting.
 */
#include "installer_handoff.h"

#include <string>
#include <thread>
#include <vector>

#include "installer_archive.h"
#include "installer_process.h"

namespace ovisk::updater_helper {
namespace {

using windows_update::UpdateAttemptPhase;
using Clock = std::chrono::steady_clock;

constexpr char kInstallerParameters[] = "/P /UPDATE";

// The updated host's answer within the deadline; false after the time-out.
Result<bool> wait_for_confirmation(const fs::path& marker, const UpdateAttempt& record,
                                   const HandoffLimits& limits) {
  // A steady clock means a change to the system clock cannot shorten or stretch the wait; 60 s
  // with 100 ms polls gives about 600 reads.
  const auto deadline = Clock::now() + limits.confirmation;
  while (Clock::now() < deadline) {
    auto read = windows_update::read_update_marker(marker);
    // A marker that cannot be read is treated as not yet answered and is read again at the next
    // poll.
    if (read) {
      // A different attempt id means another attempt has taken over the marker, so waiting on
      // would confirm the wrong one.
      if (read->attempt_id != record.attempt_id) {
        return fail("Windows update marker was replaced during target handoff");
      }
      // Both phases count as an answer: the host responded, even if it reports a failure.
      if (read->phase == UpdateAttemptPhase::kComplete || read->phase == UpdateAttemptPhase::kFailed) {
        return true;
      }
    }
    std::this_thread::sleep_for(limits.poll);
  }
  return false;
}

Result<void> end_unconfirmed_host(const fs::path& marker, UpdateAttempt& record, platform::DetachedProcess& host) {
  // poll gives an exit code if the host has already ended. Only a running host is terminated and
  // then waited for, so it is gone before recovery starts.
  OVISK_TRY_ASSIGN(std::optional<std::uint32_t> ended, host.poll());
  if (!ended) {
    auto terminated = host.terminate(1);
    if (!terminated) {
      return fail(std::move(terminated.error()).context("terminate unresponsive updated Desktop Host"));
    }
    auto waited = host.wait();
    if (!waited) return fail(std::move(waited.error()).context("wait for unresponsive updated Desktop Host"));
  }
  record.phase = UpdateAttemptPhase::kFailed;
  record.error = "updated Desktop Host did not complete the handoff";
  // This is set before the marker is written, so the marker shows that recovery started and
  // record_installer_failure will not start another.
  record.recovery_relaunch_started = true;
  OVISK_TRY(windows_update::write_update_marker(marker, record));
  auto recovery = relaunch_desktop_host(record, true);
  if (!recovery) return fail(std::move(recovery.error()).context("launch Desktop update recovery Host"));
  return {};
}

}  // namespace

Result<void> run_installer_handoff(const fs::path& marker, UpdateAttempt& record, platform::InputFile& archive,
                                   const HandoffLimits& limits) {
  // The installer is staged in the same folder as the helper executable.
  const fs::path staging_dir = record.helper_executable_path.parent_path();
  if (staging_dir.empty()) return fail("updater helper has no staging directory");
  OVISK_TRY_ASSIGN(ExtractedInstaller installer, extract_installer(archive, staging_dir, limits.installer_bytes));

  record.installer_executable_path = installer.path;
  record.phase = UpdateAttemptPhase::kInstallerRunning;
  // The phase is written before the installer starts, so a crash during installation leaves
  // installer_running in the marker.
  OVISK_TRY(windows_update::write_update_marker(marker, record));

  auto started = run_hidden_program(installer.path, kInstallerParameters);
  // Held until the installer's process exists: what it runs is the file as written.
  installer.held.close();
  OVISK_TRY_ASSIGN(platform::DetachedProcess installer_process, std::move(started));
  OVISK_TRY_ASSIGN(std::uint32_t code, wait_for_process_exit(installer_process));
  // Any nonzero exit ends the handoff: code 2 gives "NSIS updater exited with code 2".
  if (code != 0) return fail("NSIS updater exited with code " + std::to_string(code));

  record.phase = UpdateAttemptPhase::kHandoffPending;
  OVISK_TRY(windows_update::write_update_marker(marker, record));
  OVISK_TRY_ASSIGN(platform::DetachedProcess updated_host, relaunch_desktop_host(record, false));

  OVISK_TRY_ASSIGN(bool confirmed, wait_for_confirmation(marker, record, limits));
  if (!confirmed) OVISK_TRY(end_unconfirmed_host(marker, record, updated_host));
  // The updated host runs on; only its handles are closed.
  return {};
}

void record_installer_failure(const fs::path& marker, UpdateAttempt& record, const Error& error) {
  record.phase = UpdateAttemptPhase::kFailed;
  record.error = error.chain();
  // Only the first failure starts a recovery host. The marker is written either way, and failures
  // to write or relaunch are ignored, so this never fails.
  const bool already_started = record.recovery_relaunch_started;
  record.recovery_relaunch_started = true;
  (void)windows_update::write_update_marker(marker, record);
  if (!already_started) (void)relaunch_desktop_host(record, true);
}

Result<platform::DetachedProcess> relaunch_desktop_host(const UpdateAttempt& record, bool recovery) {
  // The stored arguments are copied, then the mode flag and the attempt id are added last.
  std::vector<std::string> args = record.relaunch_args;
  args.push_back(recovery ? "--desktop-update-recovery" : "--desktop-update-attempt");
  args.push_back(record.attempt_id);
  // The host's own folder, never the staging folder: a running process's current folder cannot
  // be removed on Windows, and the clean-up removes the staging folder while the host runs.
  const fs::path& program = record.current_executable_path;
  auto started = platform::DetachedProcess::start(program, args, program.parent_path());
  if (!started) return fail(std::move(started.error()).context("relaunch Desktop Host"));
  return started;
}

}  // namespace ovisk::updater_helper
