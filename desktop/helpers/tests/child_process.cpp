/*
 * Starts the sleeper program found beside the running test binary as a child process and records
 * its id. On destruction the child is killed if it still runs and is then reaped. Windows keeps a
 * process handle to wait on and close; other systems track whether waitpid has already run.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <string>

#include "ovisk/platform/paths.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace ovisk::windows_update::testing {
namespace {

std::filesystem::path sleeper_path() {
  auto exe = platform::current_exe();
  EXPECT_TRUE(exe) << exe.error().chain();
#ifdef _WIN32
  return exe->parent_path() / "ovisk_test_sleeper.exe";
#else
  return exe->parent_path() / "ovisk_test_sleeper";
#endif
}

}  // namespace

#ifdef _WIN32

SleeperChild::SleeperChild(std::chrono::milliseconds duration) {
  std::wstring program = sleeper_path().native();
  // On Windows the whole command line is one string, so the program path is quoted to survive
  // spaces; the single argument is the duration in milliseconds. CreateProcessW may write into
  // this buffer, hence data() on a mutable wstring.
  std::wstring command = L"\"" + program + L"\" " + std::to_wstring(duration.count());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // Without a console: Wine gives a console child started with CREATE_NO_WINDOW a headless
  // conhost, which outlives a TerminateProcess and keeps the test's output pipe open.
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                      nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "cannot start the sleeper: error " << GetLastError();
    return;
  }
  // Only the process handle is kept, since it is what reap waits on.
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = info.dwProcessId;
}

SleeperChild::~SleeperChild() {
  if (process_) TerminateProcess(process_, 1);
  reap();
}

void SleeperChild::reap() {
  if (!process_) return;
  WaitForSingleObject(process_, INFINITE);
  CloseHandle(process_);
  process_ = nullptr;
}

#else

SleeperChild::SleeperChild(std::chrono::milliseconds duration) {
  std::string program = sleeper_path().string();
  std::string ms = std::to_string(duration.count());
  char* argv[] = {program.data(), ms.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start the sleeper: error " << rc;
    // Marked as reaped so the destructor neither kills nor waits. pid_ is still 0 here, and kill
    // with 0 would signal the whole process group.
    reaped_ = true;
    return;
  }
  pid_ = static_cast<std::uint32_t>(pid);
}

SleeperChild::~SleeperChild() {
  if (!reaped_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
  reap();
}

void SleeperChild::reap() {
  if (reaped_) return;
  int status = 0;
  // Retries only when a signal interrupts the wait; any other error also ends the loop, and the
  // child counts as reaped either way.
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

#endif

}  // namespace ovisk::windows_update::testing
