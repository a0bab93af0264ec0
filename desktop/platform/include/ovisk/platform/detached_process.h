#pragma once

// A program started outside any Job, to outlive this process (the update helper, and the helper's
// installer and hosts), and this process's own command line.
//
// Its standard input, output and error are the null device, so it holds none of this process's
// (a pipe that another program reads to its end, say), and it inherits nothing else.
//
// Windows: CreateProcessW with CREATE_NO_WINDOW, the arguments quoted by the Windows rules, the
// NUL handle as the standard handles and the only entry of the inherited-handle list, the working
// folder in its plain form (a current folder cannot be a verbatim "\\?\" path); the process
// handle is kept for polls, waits and termination.
// POSIX: posix_spawn in a new session (so a signal to this process's group does not reach it),
// in the given folder, with /dev/null on 0-2 and every descriptor above 2 closed. The child is
// reaped by `poll` and `wait`; one released unreaped stays a zombie only while this process lives.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ovisk/base/error.h"
#include "ovisk/platform/owned_handle.h"

namespace ovisk::platform {

namespace fs = std::filesystem;

class DetachedProcess {
 public:
  // Errors: the system's.
  static Result<DetachedProcess> start(const fs::path& program, const std::vector<std::string>& args,
                                       const fs::path& working_dir);

#ifdef _WIN32
  // Takes over a process handle that another way of starting gave (ShellExecuteExW).
  static DetachedProcess adopt(void* process_handle);
#endif

  // Dropping it lets the process run on; only the handle is closed.
  DetachedProcess(DetachedProcess&&) noexcept = default;
  DetachedProcess& operator=(DetachedProcess&&) noexcept = default;

  std::uint32_t pid() const { return pid_; }
  // Without waiting: nullopt while it runs, else its exit code (POSIX: 128 + the signal for a
  // process ended by one). The system's error when it cannot be asked.
  Result<std::optional<std::uint32_t>> poll();
  // Ends it with the exit code (POSIX: SIGKILL).
  Result<void> terminate(std::uint32_t exit_code);
  // Waits for its end without a limit.
  Result<void> wait();

 private:
  DetachedProcess() = default;
  std::uint32_t pid_ = 0;
  std::optional<std::uint32_t> exit_code_;
#ifdef _WIN32
  OwnedHandle handle_;
#endif
};

// This process's arguments after the program, as the system gives them: Windows as UTF-8 (with an
// unpaired surrogate kept as a three-byte sequence), POSIX as raw bytes.
Result<std::vector<std::string>> current_process_args();

}  // namespace ovisk::platform
