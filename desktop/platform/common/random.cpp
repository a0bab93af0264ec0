#include <sodium.h>

#include "ovisk/base/text.h"
#include "ovisk/platform/system.h"

namespace ovisk::platform {

// libsodium reads the system's source: getrandom on Linux, RtlGenRandom on Windows.
void random_bytes(std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); }

std::string new_uuid_v4() {
  UuidBytes bytes;
  random_bytes(bytes);
  return format_uuid_v4(bytes);
}

}  // namespace ovisk::platform
