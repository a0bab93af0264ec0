/*
 * Closes descriptors and sockets for the owning wrappers, and duplicates a descriptor.
 */
#include "ovisk/platform/owned_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include "ovisk/platform/os_error.h"

namespace ovisk::platform {

void SystemHandleTraits::close(int fd) noexcept { ::close(fd); }
void SocketTraits::close(std::intptr_t fd) noexcept { ::close(static_cast<int>(fd)); }

Result<OwnedHandle> duplicate_handle(const OwnedHandle& handle) {
  // The copy takes the lowest free number and is close-on-exec, so it does not leak into spawned
  // programs.
  int fd = ::fcntl(handle.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error());
  return OwnedHandle(fd);
}

}  // namespace ovisk::platform
