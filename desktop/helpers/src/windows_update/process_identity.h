#pragma once

// A process named by its id and its creation time, so that neither program ever acts on a
// process that merely reuses a recorded id.

#include <chrono>
#include <cstdint>

#include "ovisk/base/error.h"
#include "ovisk/platform/process_identity.h"

namespace ovisk::windows_update {

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t creation_time = 0;  // FILETIME: 100 ns units since 1601-01-01 UTC

  bool operator==(const ProcessIdentity&) const = default;
};

// The calling process's creation time.
Result<std::uint64_t> current_process_creation_time();

// Opens the process and checks its creation time; hands out the open handle (for waiting on it),
// which the caller owns.
Result<platform::OwnedProcessHandle> verify_process_identity(const ProcessIdentity& identity);

// Waits up to `timeout` for the helper to end: true when it is gone (also when its id names no
// process or another process), false when it still runs at the time-out.
Result<bool> wait_for_helper_exit(const ProcessIdentity& identity,
                                  std::chrono::nanoseconds timeout);

// Closes a process handle and reports a failure to close.
Result<void> close_handle(platform::OwnedProcessHandle handle);
// Closes a process handle; a failure to close is of no consequence.
void close_owned_handle(platform::OwnedProcessHandle handle);

}  // namespace ovisk::windows_update
