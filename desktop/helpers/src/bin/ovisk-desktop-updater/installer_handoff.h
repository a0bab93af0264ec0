#pragma once

// After the host has ended: the installer run and the handoff to the updated host.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "installer_archive.h"
#include "ovisk/base/error.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/detached_process.h"
#include "windows_update/update_attempt.h"

namespace ovisk::updater_helper {

namespace fs = std::filesystem;
using windows_update::UpdateAttempt;

// How long the updated host has to confirm the attempt, how often the marker is read, and the
// largest installer extracted.
struct HandoffLimits {
  std::chrono::milliseconds confirmation{std::chrono::seconds(60)};
  std::chrono::milliseconds poll{100};
  std::uint64_t installer_bytes = kMaxInstallerBytes;
};

// Extracts the installer from `archive` (the verified archive, open since it was hashed) and runs
// it, writes "installer_running" and "handoff_pending", starts the updated host and waits for it
// to write "complete" or "failed"; after the time-out it ends that host, writes "failed" and
// starts the recovery host. Gives the first step's error.
Result<void> run_installer_handoff(const fs::path& marker, UpdateAttempt& record, platform::InputFile& archive,
                                   const HandoffLimits& limits = {});

// Records the failure ("failed", the error's chain, recoveryRelaunchStarted) and starts the
// recovery host unless one was started for this attempt before. Never fails.
void record_installer_failure(const fs::path& marker, UpdateAttempt& record, const Error& error);

// Starts the host of the record with its relaunch arguments, then "--desktop-update-recovery" or
// "--desktop-update-attempt" and the attempt id, in the host's own folder. Error: "relaunch
// Desktop Host" around the system's error.
Result<platform::DetachedProcess> relaunch_desktop_host(const UpdateAttempt& record, bool recovery);

}  // namespace ovisk::updater_helper
