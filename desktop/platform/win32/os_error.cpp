/*
 * Turns Windows error codes into Error values whose text is the system message followed by the
 * code, and sorts errors into the not-found and sharing-conflict classes by their code.
 */
#include "ovisk/platform/os_error.h"

#include <windows.h>

#include <string>

#include "ovisk/platform/win32/wide.h"

namespace ovisk::platform {

Error os_error(long code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0,
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n && buffer) {
    text = win32::narrow(std::wstring_view(buffer, n));
    // System messages end with a line break, which is stripped here.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  if (buffer) LocalFree(buffer);
  // Without a message, for example for an unknown code 12345, the text becomes "system error (os
  // error 12345)".
  if (text.empty()) text = "system error";
  return Error::os(text + " (os error " + std::to_string(code) + ")", code);
}

Error last_os_error() { return os_error(static_cast<long>(GetLastError())); }

// A missing file and a missing folder on the way both count as not found.
bool is_not_found(const Error& error) {
  return error.os_code() == ERROR_FILE_NOT_FOUND || error.os_code() == ERROR_PATH_NOT_FOUND;
}

bool is_sharing_conflict(const Error& error) {
  // Replacing a file that another handle holds open fails with access denied, even when that
  // handle shares deletion.
  return error.os_code() == ERROR_ACCESS_DENIED || error.os_code() == ERROR_SHARING_VIOLATION ||
         error.os_code() == ERROR_LOCK_VIOLATION;
}

}  // namespace ovisk::platform
