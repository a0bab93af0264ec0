/*
 * Launches the installer hidden through ShellExecuteExW in its own folder, and hands the process
 * handle it reports to a DetachedProcess that the caller can wait on.
 */
#include "installer_process.h"

#include <windows.h>
#include <shellapi.h>

#include "ovisk/platform/os_error.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/win32/wide.h"

namespace ovisk::updater_helper {

static_assert(sizeof(SHELLEXECUTEINFOW) == 112);

Result<platform::DetachedProcess> run_hidden_program(const fs::path& program, const std::string& parameters) {
  std::wstring file = platform::plain_path(program).native();
  std::wstring params = platform::win32::widen(parameters);
  // A bare name has no folder; the empty string becomes a null lpDirectory below, so the current
  // directory is used.
  std::wstring dir = program.has_parent_path() ? platform::plain_path(program.parent_path()).native() : std::wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Without this flag ShellExecuteExW fills in no process handle.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.lpDirectory = dir.empty() ? nullptr : dir.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) return fail(platform::last_os_error().context("launch NSIS updater"));
  // The call can succeed and still leave hProcess null.
  if (!info.hProcess) return fail("NSIS updater did not return a process handle");
  return platform::DetachedProcess::adopt(info.hProcess);
}

}  // namespace ovisk::updater_helper
