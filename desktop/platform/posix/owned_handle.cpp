#include "ovisk/platform/owned_handle.h"

#include <unistd.h>

namespace ovisk::platform {

void SystemHandleTraits::close(int fd) noexcept { ::close(fd); }
void SocketTraits::close(std::intptr_t fd) noexcept { ::close(static_cast<int>(fd)); }

}  // namespace ovisk::platform
