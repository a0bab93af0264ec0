#pragma once

#include "ovisk/base/error.h"

namespace ovisk::platform {

// The system's error for a code (errno on POSIX, GetLastError on Windows): its text followed by
// " (os error N)", with the code kept in the error.
Error os_error(long code);
// The calling thread's last error.
Error last_os_error();

// True when the error is the system's "file or folder not found".
bool is_not_found(const Error& error);

// True when another open handle of the file blocked the operation (Windows: access denied,
// sharing or lock violation). POSIX has no such conflicts: false.
bool is_sharing_conflict(const Error& error);

}  // namespace ovisk::platform
