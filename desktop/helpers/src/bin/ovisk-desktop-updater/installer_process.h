#pragma once

// The installer's process: started hidden with its parameters as one text, and waited for.
//
// Windows: ShellExecuteExW with the default verb, SW_HIDE and SEE_MASK_NOCLOSEPROCESS, in the
// installer's folder; the process handle it returns is kept.
// POSIX: the parameters split at spaces into arguments, started as a detached process in the
// installer's folder.

#include <cstdint>
#include <filesystem>
#include <string>

#include "ovisk/base/error.h"
#include "ovisk/platform/detached_process.h"

namespace ovisk::updater_helper {

namespace fs = std::filesystem;

// Errors: "launch NSIS updater" around the system's error, "NSIS updater did not return a
// process handle".
Result<platform::DetachedProcess> run_hidden_program(const fs::path& program, const std::string& parameters);

// Waits without a limit and gives the exit code. Errors: "wait for Windows updater process
// failed", "read Windows updater exit code" around the system's error.
inline Result<std::uint32_t> wait_for_process_exit(platform::DetachedProcess& process) {
  if (!process.wait()) return fail("wait for Windows updater process failed");
  auto code = process.poll();
  if (!code) return fail(std::move(code.error()).context("read Windows updater exit code"));
  if (!*code) return fail("wait for Windows updater process failed");
  return **code;
}

}  // namespace ovisk::updater_helper
