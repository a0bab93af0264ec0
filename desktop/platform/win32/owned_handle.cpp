#include "ovisk/platform/owned_handle.h"

#include <winsock2.h>
#include <windows.h>

namespace ovisk::platform {

void SystemHandleTraits::close(void* handle) noexcept { CloseHandle(handle); }
void SocketTraits::close(std::intptr_t socket) noexcept { closesocket(static_cast<SOCKET>(socket)); }

}  // namespace ovisk::platform
