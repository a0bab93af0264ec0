/*
 * Builds Error values from errno codes, with the strerror text and the number, e.g. ENOENT gives
 * "No such file or directory (os error 2)".
 */
#include "ovisk/platform/os_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace ovisk::platform {

Error os_error(long code) {
  return Error::os(std::string(std::strerror(static_cast<int>(code))) + " (os error " +
                       std::to_string(code) + ")",
                   code);
}

Error last_os_error() { return os_error(errno); }

bool is_not_found(const Error& error) { return error.os_code() == ENOENT; }

// This platform has no sharing conflicts, so this is always false.
bool is_sharing_conflict(const Error&) { return false; }

}  // namespace ovisk::platform
