/*
 * Starts a program as a child that shares neither this process's console nor its standard streams,
 * and wraps the child's handle so it can be polled, waited on or ended. start builds the command
 * line, opens the null device as the one handle the child may inherit, limits inheritance to it
 * through a one-entry attribute list, and creates the process without a window. adopt then takes
 * ownership of the process handle and records its id. current_process_args returns this process's
 * own arguments without the program name.
 */
#include "ovisk/platform/detached_process.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "ovisk/platform/os_error.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/process.h"
#include "ovisk/platform/win32/wide.h"

namespace ovisk::platform {

Result<DetachedProcess> DetachedProcess::start(const fs::path& program, const std::vector<std::string>& args,
                                               const fs::path& working_dir) {
  // CreateProcessW may write into its command-line buffer, so a mutable wide string is kept here.
  std::wstring command_line = win32::widen(build_command_line(win32::narrow(program.native()), args));
  const std::wstring dir = plain_path(working_dir).native();

  // Standard input, output and error are the null device, given explicitly and the only handle
  // inherited. Left to the defaults, Wine copies this process's standard handles into a console
  // child (and so into its console host), inheritance off or not.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE opened = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return fail(last_os_error());
  const OwnedHandle null_device(opened);

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // fails by design: it only measures
  // The measured byte count is rounded up to whole 8-byte words, giving aligned zeroed storage;
  // for example, 44 bytes become 6 words, or 48 bytes.
  std::vector<std::uint64_t> list_storage((size + 7) / 8);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) return fail(last_os_error());
  // UpdateProcThreadAttribute keeps a pointer to this array, so it must stay alive until
  // CreateProcessW has run.
  HANDLE inherit[] = {opened};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                 nullptr)) {
    Error e = last_os_error();
    DeleteProcThreadAttributeList(list);
    return fail(std::move(e));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = opened;
  startup.StartupInfo.hStdOutput = opened;
  startup.StartupInfo.hStdError = opened;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION info{};
  // Inheritance must be TRUE for the handle list to take effect, and the list then limits it to
  // the null device. An empty dir passes nullptr, so the child starts in this process's current
  // directory.
  const BOOL created = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                      dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo, &info);
  // The error is read before DeleteProcThreadAttributeList can overwrite it.
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(list);
  if (!created) return fail(os_error(static_cast<long>(error)));
  // The child's main thread handle is not kept. When null_device closes on return, the child still
  // holds its own inherited copy.
  CloseHandle(info.hThread);
  return adopt(info.hProcess);
}

DetachedProcess DetachedProcess::adopt(void* process_handle) {
  DetachedProcess p;
  p.handle_.reset(process_handle);
  // GetProcessId gives 0 if the handle cannot be queried.
  p.pid_ = GetProcessId(process_handle);
  return p;
}

Result<std::optional<std::uint32_t>> DetachedProcess::poll() {
  // A zero timeout makes this a check rather than a wait: an empty optional while the child runs,
  // and its exit code once it has ended.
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
  // Blocks with no time limit until the process ends.
  if (WaitForSingleObject(handle_.get(), INFINITE) != WAIT_OBJECT_0) return fail(last_os_error());
  return {};
}

Result<std::vector<std::string>> current_process_args() {
  int count = 0;
  // The command line is split by the Windows quoting rules. Entry 0 is the program, so the loop
  // starts at 1, and the array is freed with LocalFree.
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return fail(last_os_error());
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(win32::narrow(argv[i]));
  LocalFree(argv);
  return args;
}

}  // namespace ovisk::platform
