#pragma once

// The update helper's entry: its checks before it acknowledges the attempt, the wait for the host
// to end, and what a failure leaves in the marker.

#include <filesystem>
#include <span>
#include <string>

#include "installer_handoff.h"
#include "ovisk/base/error.h"

namespace ovisk::updater_helper {

namespace fs = std::filesystem;

// The path after the first "--marker" among the arguments (the program's name excluded).
// Errors: "missing --marker", "--marker requires a path".
Result<fs::path> parse_marker_argument(std::span<const std::string> args);

// Verifies the attempt, acknowledges it, waits for the host to end and runs the installer and the
// handoff. A failure of the installer run or the handoff is recorded and is no failure here.
Result<void> run_update_helper(std::span<const std::string> args, const HandoffLimits& limits = {});

// Records the failure of `run_update_helper` in the marker named on the command line; starts
// nothing.
void record_run_failure(std::span<const std::string> args, const Error& error);

// The program: 0 on success, 1 after a recorded failure of the helper's own steps.
int helper_main(std::span<const std::string> args);

}  // namespace ovisk::updater_helper
