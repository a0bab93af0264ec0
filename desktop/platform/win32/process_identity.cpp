/*
 * Reads the creation time of this process or of a process opened by id, and waits on or closes
 * such an opened handle.
 */
#include "ovisk/platform/process_identity.h"

#include <windows.h>

#include <utility>

#include "ovisk/platform/os_error.h"

namespace ovisk::platform {
namespace {

Result<std::uint64_t> creation_time_of(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return fail(last_os_error());
  // The two 32-bit halves of the FILETIME are joined into one 64-bit count of 100-nanosecond
  // intervals.
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

Result<std::uint64_t> current_process_creation_time() {
  return creation_time_of(GetCurrentProcess());
}

Result<OwnedProcessHandle> OwnedProcessHandle::open(std::uint32_t pid) {
  // SYNCHRONIZE allows wait, and limited query access is enough for GetProcessTimes.
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return fail(last_os_error());
  OwnedProcessHandle out;
  out.pid_ = pid;
  out.handle_.reset(h);
  return out;
}

Result<std::uint64_t> OwnedProcessHandle::creation_time() const {
  return creation_time_of(static_cast<HANDLE>(handle_.get()));
}

Result<bool> OwnedProcessHandle::wait(std::uint32_t timeout_ms) const {
  // The timeout is passed through unchanged, so INFINITE waits with no limit; true means the
  // process ended and false means time ran out.
  switch (WaitForSingleObject(static_cast<HANDLE>(handle_.get()), timeout_ms)) {
    case WAIT_OBJECT_0: return true;
    case WAIT_TIMEOUT: return false;
    case WAIT_FAILED: return fail(last_os_error());
    default: return fail("unexpected result of waiting for a process");
  }
}

Result<void> OwnedProcessHandle::close() {
  if (!handle_) return {};
  // The handle is released from the wrapper before closing, so the wrapper is empty even if
  // CloseHandle fails and never closes it twice.
  if (!CloseHandle(handle_.release())) return fail(last_os_error());
  return {};
}

// OpenProcess gives ERROR_INVALID_PARAMETER for an id that names no process.
bool is_no_such_process(const Error& error) { return error.os_code() == ERROR_INVALID_PARAMETER; }

}  // namespace ovisk::platform
