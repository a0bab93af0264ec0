/*
 * Reports the user's default locale name as valid UTF-8, and this process's id.
 */
#include "ovisk/platform/system.h"

#include <windows.h>

#include "ovisk/base/text.h"
#include "ovisk/platform/win32/wide.h"

namespace ovisk::platform {

std::optional<std::string> user_default_locale_name() {
  wchar_t buf[LOCALE_NAME_MAX_LENGTH] = {};
  int n = GetUserDefaultLocaleName(buf, LOCALE_NAME_MAX_LENGTH);
  // The count includes the terminating null.
  if (n <= 1) return std::nullopt;
  // n - 1 drops the null; for "en-US" the call returns 6 and 5 characters are kept.
  return to_valid_utf8(win32::narrow(std::wstring_view(buf, static_cast<std::size_t>(n - 1))));
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace ovisk::platform
