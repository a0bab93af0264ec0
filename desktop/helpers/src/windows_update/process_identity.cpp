/*
 * Names a process by its pid plus its creation time and compares both before acting on it.
 * verify_process_identity hands out the open handle of a matching host, and wait_for_helper_exit
 * treats a missing or reused pid as an ended helper.
 */
#include "windows_update/process_identity.h"

#include <algorithm>

namespace ovisk::windows_update {
namespace {

constexpr char kReadCreationTime[] = "read Windows process creation time";

// Whole milliseconds, at most 0xFFFFFFFF, which waits without a limit.
std::uint32_t timeout_ms(std::chrono::nanoseconds timeout) {
  // Truncates toward zero: 1.5 s gives 1500 and 999 µs gives 0.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // Negative values become 0, and values beyond the range become kWaitForever.
  return static_cast<std::uint32_t>(std::clamp<long long>(ms, 0, platform::kWaitForever));
}

}  // namespace

Result<std::uint64_t> current_process_creation_time() {
  return with_context(platform::current_process_creation_time(), kReadCreationTime);
}

Result<platform::OwnedProcessHandle> verify_process_identity(const ProcessIdentity& identity) {
  auto process = platform::OwnedProcessHandle::open(identity.pid);
  if (!process) return fail(std::move(process.error()).context("open source Desktop Host process"));
  auto created = process->creation_time();
  if (!created) return fail(std::move(created.error()).context(kReadCreationTime));
  // A different creation time means the pid now belongs to another process.
  if (*created != identity.creation_time) return fail("source Desktop Host process identity changed");
  return std::move(*process);
}

Result<bool> wait_for_helper_exit(const ProcessIdentity& identity,
                                  std::chrono::nanoseconds timeout) {
  auto process = platform::OwnedProcessHandle::open(identity.pid);
  if (!process) {
    // No process under that id means the helper is already gone.
    if (platform::is_no_such_process(process.error())) return true;
    return fail(std::move(process.error()).context("open updater helper process for cleanup"));
  }
  auto created = process->creation_time();
  if (!created) return fail(std::move(created.error()).context(kReadCreationTime));
  // The id names another process now: the helper is gone.
  if (*created != identity.creation_time) return true;
  auto ended = process->wait(timeout_ms(timeout));
  // Closed before the result is given, whatever the wait reported.
  close_owned_handle(std::move(*process));
  return ended && *ended;
}

Result<void> close_handle(platform::OwnedProcessHandle handle) { return handle.close(); }

void close_owned_handle(platform::OwnedProcessHandle handle) { (void)handle.close(); }

}  // namespace ovisk::windows_update
