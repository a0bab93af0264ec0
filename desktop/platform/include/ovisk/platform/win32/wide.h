#pragma once

// UTF-8 <-> UTF-16 for the Win32 calls. Unpaired surrogates survive a round trip: they become
// three-byte sequences (not valid UTF-8) and back.

#include <string>
#include <string_view>

namespace ovisk::platform::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// Strict conversion: false when the text holds an unpaired surrogate.
bool narrow_strict(std::wstring_view utf16, std::string& out);

}  // namespace ovisk::platform::win32
