/*
 * Supplies the close functions that the owning wrappers call for kernel handles and sockets, and
 * duplicates a handle within this process.
 */
#include "ovisk/platform/owned_handle.h"

#include <winsock2.h>
#include <windows.h>

#include "ovisk/platform/os_error.h"

namespace ovisk::platform {

void SystemHandleTraits::close(void* handle) noexcept { CloseHandle(handle); }
void SocketTraits::close(std::intptr_t socket) noexcept { closesocket(static_cast<SOCKET>(socket)); }

Result<OwnedHandle> duplicate_handle(const OwnedHandle& handle) {
  HANDLE copy = nullptr;
  // The copy has the same access rights, is not inheritable, and is owned by the returned
  // OwnedHandle.
  if (!DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(handle.get()), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return fail(last_os_error());
  }
  return OwnedHandle(copy);
}

}  // namespace ovisk::platform
