#pragma once

// Processes named by their id and creation time, so that a reused id is never taken for the
// process that held it before.

#include <cstdint>

#include "ovisk/base/error.h"
#include "ovisk/platform/owned_handle.h"

namespace ovisk::platform {

// Creation times are in the unit of a Windows FILETIME: 100-nanosecond intervals since
// 1601-01-01 UTC. Linux derives them from the boot time and the process's start in clock ticks,
// so that records written on either system read alike.
Result<std::uint64_t> current_process_creation_time();

inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFF;

// An open process (Windows: a handle with SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION;
// Linux: a pidfd, which keeps naming the process it was opened on even after its id is reused).
// One owner; closed when dropped.
class OwnedProcessHandle {
 public:
  // An error carries the system's code; `is_no_such_process` tells an id that names no process.
  static Result<OwnedProcessHandle> open(std::uint32_t pid);

  OwnedProcessHandle(OwnedProcessHandle&&) noexcept = default;
  OwnedProcessHandle& operator=(OwnedProcessHandle&&) noexcept = default;

  std::uint32_t pid() const { return pid_; }
  Result<std::uint64_t> creation_time() const;
  // True when the process has ended, false when it still runs after `timeout_ms`
  // (kWaitForever: no limit).
  Result<bool> wait(std::uint32_t timeout_ms) const;
  // Closes the handle and reports a failure to close.
  Result<void> close();

 private:
  OwnedProcessHandle() = default;
  std::uint32_t pid_ = 0;
  OwnedHandle handle_;  // Linux: the pidfd
#ifndef _WIN32
  std::uint64_t creation_time_ = 0;  // read when opened, through the same process's /proc entry
#endif
};

// True for the error of opening an id that names no process.
bool is_no_such_process(const Error& error);

}  // namespace ovisk::platform
