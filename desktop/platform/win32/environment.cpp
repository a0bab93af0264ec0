/*
 * Reads, sets and removes this process's environment variables through the wide Windows API,
 * converting names and values between UTF-8 and UTF-16.
 */
#include "ovisk/platform/environment.h"

#include <windows.h>

#include "ovisk/platform/win32/wide.h"

namespace ovisk::platform {

std::optional<std::string> get_env(std::string_view name) {
  std::wstring wname = win32::widen(name);
  std::wstring value(256, L'\0');
  while (true) {
    // An empty value also returns 0, so the last error is cleared to tell it apart from a missing
    // variable.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // A buffer that is too small returns the size needed, counting the null. For a 300-character
    // value the first call returns 301, the buffer grows to 301, and the second call returns 300.
    if (n < value.size()) {
      value.resize(n);
      return win32::narrow(value);
    }
    value.resize(n);
  }
}

void set_env(std::string_view name, const std::optional<std::string>& value) {
  std::wstring wname = win32::widen(name);
  if (value) {
    SetEnvironmentVariableW(wname.c_str(), win32::widen(*value).c_str());
  } else {
    // A null value removes the variable.
    SetEnvironmentVariableW(wname.c_str(), nullptr);
  }
}

}  // namespace ovisk::platform
