#pragma once

// At start: an updated host confirms the update attempt that the update helper started it for,
// and the files of a completed attempt are removed in the background. Any other attempt record
// is reported on the bootstrap page.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ovisk/base/error.h"
#include "state/app_state.h"

namespace ovisk::host {

namespace fs = std::filesystem;

// What the clean-up of a completed attempt needs; it reads the record again before it acts.
struct CompletedUpdate {
  std::string attempt_id;
  std::optional<std::uint32_t> helper_pid;
  std::optional<std::uint64_t> helper_creation_time;  // FILETIME
  fs::path marker;                                     // where the record was found
};

// Runs `cleanup_completed_update` for an attempt; by default on a detached thread.
using CleanupStarter = std::function<void(CompletedUpdate)>;
void start_detached_cleanup(CompletedUpdate update);

inline constexpr std::chrono::seconds kHelperExitWait{60};

// `args` are the process's arguments, the program's name first. Gives the start-up recovery error
// (the `update_recovery_failed` text in `language`) or nothing; an error only when the
// confirmation "complete" cannot be written, which ends the start.
Result<std::optional<std::string>> recover_windows_update_at_startup(
    const ProductFamilyDirs& dirs, std::span<const std::string> args, std::string_view version,
    std::string_view language, const CleanupStarter& start_cleanup = start_detached_cleanup);

// Waits up to `helper_wait` for the helper to end, then removes the attempt's staging folder
// (inside "updates" beside the marker) and the marker. When the helper's end cannot be confirmed,
// the record keeps "complete" and gains an `error`; the next start tries again.
void cleanup_completed_update(const CompletedUpdate& update,
                              std::chrono::nanoseconds helper_wait = kHelperExitWait);

}  // namespace ovisk::host
