#include <cstdio>

#include "ovisk/host/app_config.h"

int main() {
  std::printf("%.*s %.*s (%.*s)\n", static_cast<int>(ovisk::host::config::kProductName.size()),
              ovisk::host::config::kProductName.data(),
              static_cast<int>(ovisk::host::config::kVersion.size()),
              ovisk::host::config::kVersion.data(),
              static_cast<int>(ovisk::host::config::kIdentifier.size()),
              ovisk::host::config::kIdentifier.data());
  return 0;
}
