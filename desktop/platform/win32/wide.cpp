/*
 * Converts between UTF-8 text and 16-bit wide strings. widen decodes UTF-8 and writes characters
 * above U+FFFF as surrogate pairs; each malformed or truncated byte becomes one U+FFFD. narrow and
 * narrow_strict both go through convert, which joins surrogate pairs. narrow_strict also reports
 * whether any unpaired surrogate was found.
 */
#include "ovisk/platform/win32/wide.h"

namespace ovisk::platform::win32 {
namespace {

// Picks 1 to 4 bytes by code point range; e.g. U+20AC is below 0x10000, so it gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool convert(std::wstring_view s, std::string& out) {
  bool valid = true;
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Reads each unit as a 16-bit value.
    char32_t c = static_cast<char16_t>(s[i]);
    // A high surrogate pairs only with a following low one; e.g. D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = U+1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size()) {
      char32_t d = static_cast<char16_t>(s[i + 1]);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
        ++i;
        continue;
      }
    }
    // An unpaired surrogate is still encoded as its own three bytes, so out is complete either
    // way; only the return value marks it.
    if (c >= 0xD800 && c <= 0xDFFF) valid = false;
    append_utf8(out, c);
  }
  return valid;
}

}  // namespace

std::wstring widen(std::string_view s) {
  std::wstring out;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = b(i);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4;
    } else {
      out += L'\xFFFD';
      ++i;
      continue;
    }
    // A lead byte whose sequence would run past the end yields U+FFFD, and decoding resumes at the
    // next byte.
    if (i + len > s.size()) {
      out += L'\xFFFD';
      ++i;
      continue;
    }
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) ok = false;
      // Folds six bits per continuation byte; E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (!ok) {
      // Only the lead byte is skipped, so a bad continuation byte is decoded again as a new lead.
      out += L'\xFFFD';
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
    i += len;
  }
  return out;
}

std::string narrow(std::wstring_view s) {
  std::string out;
  // The validity flag is dropped: lone surrogates pass through encoded.
  convert(s, out);
  return out;
}

bool narrow_strict(std::wstring_view s, std::string& out) { return convert(s, out); }

}  // namespace ovisk::platform::win32
