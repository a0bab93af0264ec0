/*
 * UTF-8 helpers built on one decoder that accepts only well-formed sequences (no overlong forms,
 * surrogates or code points above U+10FFFF), used for validation, repair and trimming. Alongside
 * them sit ASCII lower-casing, UUID text, hexadecimal and a one-shot SHA-256 that feeds a
 * Sha256Stream once.
 */
#include "ovisk/base/text.h"

namespace ovisk {
namespace {

// Decodes one well-formed UTF-8 sequence at `i`; returns its length, or 0 when ill-formed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // `min` refuses overlong forms: C0 80 decodes to 0, below 0x80. The range check refuses F4 90 80
  // 80, which decodes to 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Compared against decoded code points, so U+0085 means the two bytes C2 85, not a lone 0x85 byte.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Every other bad byte gives its own U+FFFD: "a\xFFb" becomes "a", U+FFFD, "b", and a truncated E2
// 82 gives two replacements.
std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode(text, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // An encoded surrogate (as Windows texts carry an unpaired one) is one character.
      bool surrogate = i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xED &&
                       (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0 &&
                       (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80;
      i += surrogate ? 3 : 1;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Returns a view into `text`, so the text must outlive it. Trimming stops at the first ill-formed
// byte from either end.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  char32_t cp;
  while (begin < text.size()) {
    std::size_t n = decode(text, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t n = decode(text, start, cp);
    // A length other than end - start means stray continuation bytes or a broken sequence, which
    // is not white space.
    if (n != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Byte 6's high nibble becomes 4 (the version) and byte 8's top two bits become 10 (the variant);
// the 32 hex digits are then grouped 8-4-4-4-12.
std::string format_uuid_v4(UuidBytes b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// Checks only the layout, not the version or variant digits that format_uuid_v4 sets.
bool is_uuid_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0xAB becomes "ab".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  Sha256Stream stream;
  stream.update(bytes);
  return stream.finish();
}

}  // namespace ovisk
