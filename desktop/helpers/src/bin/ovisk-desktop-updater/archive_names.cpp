/*
 * Sorts an update archive's entry names into directory, unsafe, not-installer and installer. A
 * trailing separator decides first. An empty name, a leading separator or a ':' makes the name
 * unsafe. Otherwise the name is split on both separators, and any ".." or device-name part makes
 * it unsafe. Only a single part with a stem and an "exe" extension is an installer.
 */
#include "archive_names.h"

#include <array>
#include <string>
#include <vector>

namespace ovisk::updater_helper {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Empty parts are kept: "a//b" gives {"a", "", "b"}. The final i == size step flushes the last
// part.
std::vector<std::string_view> split_parts(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || is_separator(name[i])) {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// ASCII only, so the result does not depend on the locale.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_upper(std::string_view text, std::string_view upper_word) {
  if (text.size() != upper_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (upper(text[i]) != upper_word[i]) return false;
  }
  return true;
}

// Windows opens these names as devices in any folder, with any extension, and with trailing
// spaces or dots before the extension ("nul .exe").
bool is_device_name(std::string_view part) {
  // "nul .exe" takes "nul " before the first dot, and trimming leaves "nul", which matches NUL.
  std::string_view base = part.substr(0, part.find('.'));
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kFixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view word : kFixed) {
    if (equals_upper(base, word)) return true;
  }
  // Anything shorter than four bytes cannot be COM or LPT plus a digit.
  if (base.size() < 4) return false;
  std::string_view stem = base.substr(0, 3);
  if (!equals_upper(stem, "COM") && !equals_upper(stem, "LPT")) return false;
  std::string_view digit = base.substr(3);
  // "COM1" leaves the single byte "1". A superscript digit leaves two bytes and is checked below.
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // Superscript one, two and three (UTF-8) count as digits too.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

ArchiveEntryKind classify_archive_entry_name(std::string_view name) {
  if (!name.empty() && is_separator(name.back())) return ArchiveEntryKind::kDirectory;
  if (name.empty() || is_separator(name.front())) return ArchiveEntryKind::kUnsafe;
  if (name.find(':') != std::string_view::npos) return ArchiveEntryKind::kUnsafe;
  const std::vector<std::string_view> parts = split_parts(name);
  for (std::string_view part : parts) {
    if (part == ".." || is_device_name(part)) return ArchiveEntryKind::kUnsafe;
  }
  // "bin/setup.exe" has two parts, so it is never an installer.
  if (parts.size() != 1) return ArchiveEntryKind::kNotInstaller;
  std::string_view part = parts.front();
  // The last dot decides the extension: "setup.tar.exe" qualifies. The comparison is
  // case-sensitive, so "SETUP.EXE" does not.
  std::size_t dot = part.rfind('.');
  // ".exe" alone is a name without a stem, not an installer.
  if (dot == std::string_view::npos || dot == 0 || part.substr(dot + 1) != "exe") {
    return ArchiveEntryKind::kNotInstaller;
  }
  return ArchiveEntryKind::kInstaller;
}

}  // namespace ovisk::updater_helper
