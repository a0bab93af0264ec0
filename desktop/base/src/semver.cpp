/*
 * Parses and orders semantic versions. parse peels off the build metadata at the first '+', then
 * the pre-release at the first '-' in what is left, and requires exactly three plain numbers
 * before that. Every failure gives the same "invalid version" error naming the whole text.
 */
#include "ovisk/base/semver.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace ovisk {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Always yields at least one part and keeps empty ones: "" gives {""} and "a..b" gives {"a", "",
// "b"}, which valid_identifiers then refuses.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Build identifiers may have leading zeros but numeric pre-release ones may not: "01" passes in
// "+01" and fails in "-01". An empty pre-release or build, as in "1.0.0-", fails as one empty
// identifier.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  for (std::string_view id : split_dots(s)) {
    if (id.empty()) return false;
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (numeric_no_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  out = 0;
  for (char c : s) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses the digit that would pass UINT64_MAX: "18446744073709551615" parses,
    // "18446744073709551616" does not.
    if (out > (UINT64_MAX - d) / 10) return false;
    out = out * 10 + d;
  }
  return true;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build, false)) return fail("invalid version \"" + std::string(text) + "\"");
  }
  // This search runs after the build is cut off, so "1.0.0+a-b" has no pre-release. A later '-'
  // stays in the pre-release, as in "1.0.0-a-b" with pre "a-b".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_identifiers(v.pre, true)) return fail("invalid version \"" + std::string(text) + "\"");
  }
  auto parts = split_dots(core);
  if (parts.size() != 3 || !parse_number(parts[0], v.major) || !parse_number(parts[1], v.minor) ||
      !parse_number(parts[2], v.patch)) {
    return fail("invalid version \"" + std::string(text) + "\"");
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

// Example: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0, and 1.0.0-2 < 1.0.0-10 < 1.0.0-a.
// Numeric identifiers rank below alphanumeric ones, and of two lists that agree as far as both go,
// the shorter ranks lower.
std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
  if (pre.empty() || o.pre.empty()) {
    if (pre.empty() && o.pre.empty()) return std::strong_ordering::equal;
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  auto a = split_dots(pre);
  auto b = split_dots(o.pre);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    bool an = all_digits(a[i]);
    bool bn = all_digits(b[i]);
    if (an && bn) {
      // Numeric identifiers compare by value: no leading zeros, so length first.
      if (auto c = a[i].size() <=> b[i].size(); c != 0) return c;
      if (auto c = a[i].compare(b[i]) <=> 0; c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]) <=> 0; c != 0) {
      return c;
    }
  }
  return a.size() <=> b.size();
}

}  // namespace ovisk
