/*
 * Starts and tracks children on Windows through process handles. run_hidden_program uses
 * ShellExecuteExW with SEE_MASK_NOCLOSEPROCESS so that a handle comes back, and start_program uses
 * CreateProcessW. Both turn verbatim paths into plain form before using them as a current folder.
 * Each ChildProcess owns one handle, which release closes on destruction or move-assignment, and
 * wait, has_ended and terminate all act through it.
 */
#include "child_process.h"

#include <windows.h>
#include <shellapi.h>

#include <utility>

#include "ovisk/platform/os_error.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/process.h"
#include "ovisk/platform/win32/wide.h"

namespace ovisk::updater_helper {
namespace {

static_assert(sizeof(SHELLEXECUTEINFOW) == 112);

// A folder in its plain form: a current folder cannot be a verbatim ("\\?\") path, which is
// the form that canonical paths take.
std::wstring plain_form(const fs::path& path) {
  std::wstring text = path.native();
  // A verbatim drive path loses its four-character prefix, so "\\?\C:\dir" becomes "C:\dir". The
  // checks at indexes 5 and 6 keep other verbatim forms out of this branch.
  if (text.size() >= 7 && text.starts_with(L"\\\\?\\") && text[5] == L':' && text[6] == L'\\') {
    return text.substr(4);
  }
  // A verbatim share path drops seven characters and gets one back slash back:
  // "\\?\UNC\host\share" becomes "\\host\share".
  if (text.starts_with(L"\\\\?\\UNC\\")) return L"\\" + text.substr(7);
  return text;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), handle_(std::exchange(other.handle_, nullptr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before the other's is taken, so none leaks.
    release();
    pid_ = std::exchange(other.pid_, 0);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (handle_) CloseHandle(std::exchange(handle_, nullptr));
}

Result<std::uint32_t> ChildProcess::wait() {
  // Any result other than signalled, such as a failed or abandoned wait, becomes the fixed error;
  // the system error is not read here.
  if (WaitForSingleObject(handle_, INFINITE) != WAIT_OBJECT_0) {
    return fail("wait for Windows updater process failed");
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(handle_, &code)) {
    return fail(platform::last_os_error().context("read Windows updater exit code"));
  }
  return static_cast<std::uint32_t>(code);
}

Result<bool> ChildProcess::has_ended() {
  // A zero time-out only asks for the state: signalled means the process has ended.
  switch (WaitForSingleObject(handle_, 0)) {
    case WAIT_OBJECT_0: return true;
    case WAIT_TIMEOUT: return false;
    default: return fail(platform::last_os_error());
  }
}

Result<void> ChildProcess::terminate(std::uint32_t exit_code) {
  if (!TerminateProcess(handle_, exit_code)) return fail(platform::last_os_error());
  return {};
}

Result<ChildProcess> run_hidden_program(const fs::path& program, const std::string& parameters) {
  std::wstring file = plain_form(program);
  std::wstring params = platform::win32::widen(parameters);
  // A program with no parent folder leaves lpDirectory null, so the shell's default folder is
  // used.
  std::wstring dir = program.has_parent_path() ? plain_form(program.parent_path()) : std::wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.lpDirectory = dir.empty() ? nullptr : dir.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) return fail(platform::last_os_error().context("launch NSIS updater"));
  // ShellExecuteExW can succeed without giving a process handle, and without one the child could
  // be neither waited for nor ended.
  if (!info.hProcess) return fail("NSIS updater did not return a process handle");
  ChildProcess child;
  child.handle_ = info.hProcess;
  child.pid_ = GetProcessId(info.hProcess);
  return child;
}

Result<ChildProcess> start_program(const fs::path& program, const std::vector<std::string>& args,
                                   const fs::path& working_dir) {
  // The command line repeats the program's path as its first argument, quoted together with the
  // arguments. CreateProcessW may write into this buffer, hence the non-const wstring passed with
  // data().
  std::wstring command_line =
      platform::win32::widen(platform::build_command_line(platform::path_text(program), args));
  std::wstring dir = plain_form(working_dir);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No handle is inherited: bInheritHandles FALSE.
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &startup, &info)) {
    return fail(platform::last_os_error());
  }
  // Only the process handle is kept; the thread handle is closed at once so it does not leak.
  CloseHandle(info.hThread);
  ChildProcess child;
  child.handle_ = info.hProcess;
  child.pid_ = info.dwProcessId;
  return child;
}

}  // namespace ovisk::updater_helper
