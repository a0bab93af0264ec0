#include "ovisk/platform/detached_process.h"

#include <windows.h>
#include <shellapi.h>

#include "ovisk/platform/os_error.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/process.h"
#include "ovisk/platform/win32/wide.h"

namespace ovisk::platform {

Result<DetachedProcess> DetachedProcess::start(const fs::path& program, const std::vector<std::string>& args,
                                               const fs::path& working_dir) {
  std::wstring command_line = win32::widen(build_command_line(win32::narrow(program.native()), args));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const std::wstring dir = plain_path(working_dir).native();
  // No handle is inherited: bInheritHandles FALSE.
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &startup, &info)) {
    return fail(last_os_error());
  }
  CloseHandle(info.hThread);
  return adopt(info.hProcess);
}

DetachedProcess DetachedProcess::adopt(void* process_handle) {
  DetachedProcess p;
  p.handle_.reset(process_handle);
  p.pid_ = GetProcessId(process_handle);
  return p;
}

Result<std::optional<std::uint32_t>> DetachedProcess::poll() {
  const DWORD r = WaitForSingleObject(handle_.get(), 0);
  if (r == WAIT_TIMEOUT) return std::optional<std::uint32_t>();
  if (r != WAIT_OBJECT_0) return fail(last_os_error());
  DWORD code = 0;
  if (!GetExitCodeProcess(handle_.get(), &code)) return fail(last_os_error());
  return std::optional<std::uint32_t>(code);
}

Result<void> DetachedProcess::terminate(std::uint32_t exit_code) {
  if (!TerminateProcess(handle_.get(), exit_code)) return fail(last_os_error());
  return {};
}

Result<void> DetachedProcess::wait() {
  if (WaitForSingleObject(handle_.get(), INFINITE) != WAIT_OBJECT_0) return fail(last_os_error());
  return {};
}

Result<std::vector<std::string>> current_process_args() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return fail(last_os_error());
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(win32::narrow(argv[i]));
  LocalFree(argv);
  return args;
}

}  // namespace ovisk::platform
