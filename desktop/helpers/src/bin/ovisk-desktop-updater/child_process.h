#pragma once

// The processes that the update helper starts: the installer and the host.
//
// Windows: the installer through ShellExecuteExW (hidden, SEE_MASK_NOCLOSEPROCESS), the host
// through CreateProcessW with CREATE_NO_WINDOW and no inherited handle; a child is its process
// handle.
// POSIX: fork and exec in the given folder, with every descriptor above 2 closed in the child; a
// child is its process id, reaped by the waits.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ovisk/base/error.h"

namespace ovisk::updater_helper {

namespace fs = std::filesystem;

class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Lets the child run on; only the handles are closed.
  ~ChildProcess();

  std::uint32_t pid() const { return pid_; }

  // Waits without a limit and gives the exit code. Errors: "wait for Windows updater process
  // failed", "read Windows updater exit code".
  Result<std::uint32_t> wait();
  // Whether it has ended, without waiting; the system's error when it cannot be asked.
  Result<bool> has_ended();
  // Ends it with the exit code (Windows: TerminateProcess; POSIX: SIGKILL).
  Result<void> terminate(std::uint32_t exit_code);

 private:
  friend Result<ChildProcess> run_hidden_program(const fs::path&, const std::string&);
  friend Result<ChildProcess> start_program(const fs::path&, const std::vector<std::string>&,
                                            const fs::path&);
  ChildProcess() = default;
  void release();
  std::uint32_t pid_ = 0;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  bool reaped_ = false;
  std::uint32_t exit_code_ = 0;
#endif
};

// Starts a program hidden, in its own folder, with the parameters as one text (Windows:
// lpParameters; POSIX: split at spaces into arguments). Errors: "launch NSIS updater" around the
// system's error, "NSIS updater did not return a process handle".
Result<ChildProcess> run_hidden_program(const fs::path& program, const std::string& parameters);

// Starts a program without a window, with its arguments quoted by the Windows rules on Windows,
// in `working_dir`, inheriting no handle beyond the standard ones. The error is the system's.
Result<ChildProcess> start_program(const fs::path& program, const std::vector<std::string>& args,
                                   const fs::path& working_dir);

}  // namespace ovisk::updater_helper
