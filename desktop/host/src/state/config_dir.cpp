/*
 * Chooses the user's configuration directory. It uses OVISK_CONFIG_DIR when set, otherwise
 * home/.ovisk. "~" and environment references are expanded, relative paths are resolved against
 * family/runtime, and the result is canonicalised or, failing that, normalised by text.
 * split_parts is the one tokenizer behind both normalize_lexically and same_path, so the two agree
 * on prefixes, roots and separators.
 */
#include "state/config_dir.h"

#include <cctype>
#include <optional>
#include <vector>

#include "ovisk/base/text.h"
#include "ovisk/platform/environment.h"
#include "ovisk/platform/paths.h"

namespace ovisk::host {
namespace {

using platform::path_from_utf8;
using platform::path_text;

bool is_separator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

// std::isalnum can accept bytes above 0x7F in some locales; the extra test keeps names to ASCII.
bool is_ascii_alnum(unsigned char c) { return std::isalnum(c) && c < 0x80; }

// A path split into its prefix (Windows drive, UNC share or verbatim prefix), whether it has a
// root, and its components.
struct PathParts {
  std::string prefix;
  bool root = false;
  std::vector<std::string> components;
};

// Example: "\\?\UNC\srv\share\x" gives server_end 11 and share_end 17, so the prefix is
// "\\?\UNC\srv\share", root is true and the components are {"x"}.
PathParts split_parts(std::string_view p, PathStyle style) {
  PathParts parts;
  std::size_t i = 0;
  if (style == PathStyle::kWindows) {
    auto sep = [&](std::size_t k) { return k < p.size() && is_separator(p[k], style); };
    if (p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\")) {
      // Verbatim or device prefix: "\\?\C:", "\\?\UNC\server\share".
      std::size_t start = 4;
      if (p.substr(start).starts_with("UNC\\")) {
        std::size_t server_end = p.find('\\', start + 4);
        std::size_t share_end = server_end == std::string_view::npos ? p.size() : p.find('\\', server_end + 1);
        if (share_end == std::string_view::npos) share_end = p.size();
        i = share_end;
      } else {
        std::size_t end = p.find('\\', start);
        i = end == std::string_view::npos ? p.size() : end;
      }
      parts.prefix = std::string(p.substr(0, i));
    } else if (sep(0) && sep(1)) {
      // UNC: "\\server\share".
      std::size_t k = 2;
      while (k < p.size() && !sep(k)) ++k;
      // This steps over the separator between server and share. If the server runs to the end of
      // the string, k passes p.size(), and the std::min below clamps it.
      ++k;
      while (k < p.size() && !sep(k)) ++k;
      i = std::min(k, p.size());
      parts.prefix = std::string(p.substr(0, i));
      // Only the UNC prefix has its slashes turned to backslashes, so "//srv/share" and
      // "\\srv\share" produce equal prefixes.
      for (char& c : parts.prefix) {
        if (c == '/') c = '\\';
      }
    } else if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
      parts.prefix = std::string(p.substr(0, 2));
      i = 2;
    }
  }
  if (i < p.size() && is_separator(p[i], style)) parts.root = true;
  std::string current;
  // The loop runs one step past the end to flush the last component. Empty pieces from "a//b" or a
  // trailing separator are dropped.
  for (; i <= p.size(); ++i) {
    if (i == p.size() || is_separator(p[i], style)) {
      if (!current.empty()) parts.components.push_back(std::move(current));
      current.clear();
    } else {
      current += p[i];
    }
  }
  return parts;
}

}  // namespace

Result<fs::path> resolve_desktop_config_dir(const HostPaths& paths) {
  OVISK_TRY_ASSIGN(fs::path home, paths.home_dir());
  fs::path fallback = home / ".ovisk";
  auto value = platform::get_env("OVISK_CONFIG_DIR");
  // An unset variable gives the home fallback. Only when the variable is set is the
  // application-data folder resolved.
  if (!value) return fallback;
  OVISK_TRY_ASSIGN(fs::path family, paths.app_local_data_dir());
  fs::path base = family / "runtime";
  // Text that is not valid UTF-8 skips trimming, "~" and "$" expansion and is used as given.
  if (!is_valid_utf8(*value)) return absolutize_and_normalize_path(path_from_utf8(*value), base);

  std::string text(trim_white_space(*value));
  // A value of only white space counts as unset.
  if (text.empty()) return fallback;
  if (text == "~") {
    text = path_text(home);
  } else if (text.starts_with("~/") || text.starts_with("~\\")) {
    text = path_text(home / path_from_utf8(text.substr(2)));
  }
  return absolutize_and_normalize_path(path_from_utf8(expand_env_references(text)), base);
}

// Example with HOME=/h and NOPE unset: "$HOME/a${NOPE}$" becomes "/h/a${NOPE}$". A trailing "$",
// an unclosed "${", "${}" and "$" not followed by a name character are all copied as written.
std::string expand_env_references(std::string_view text) {
  std::string out;
  auto is_name_char = [](char c) { return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '$' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    if (text[i + 1] == '{') {
      std::size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += '$';
        ++i;
        continue;
      }
      std::string_view name = text.substr(i + 2, close - i - 2);
      std::optional<std::string> v;
      if (!name.empty()) v = platform::get_env(name);
      if (v) {
        // The variable's value is converted with to_valid_utf8 before it is spliced in, so the
        // output stays valid UTF-8.
        out += to_valid_utf8(*v);
      } else {
        out.append(text.substr(i, close - i + 1));
      }
      i = close + 1;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (end == i + 1) {
      out += '$';
      ++i;
      continue;
    }
    std::string_view name = text.substr(i + 1, end - i - 1);
    if (auto v = platform::get_env(name)) {
      out += to_valid_utf8(*v);
    } else {
      out.append(text.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

// When canonicalize fails, the absolute path is normalised by text alone with the platform's own
// rules.
fs::path absolutize_and_normalize_path(const fs::path& path, const fs::path& base) {
  fs::path absolute = path.is_absolute() ? path : base / path;
  if (auto canonical = platform::canonicalize(absolute)) return *canonical;
  return path_from_utf8(normalize_lexically(path_text(absolute), kNativePathStyle));
}

// ".." pops a kept component or, at the top, is dropped: "/a/../../b" gives "/b", and "../x" gives
// "x".
std::string normalize_lexically(std::string_view path, PathStyle style) {
  PathParts parts = split_parts(path, style);
  std::vector<std::string> kept;
  for (auto& c : parts.components) {
    if (c == ".") continue;
    if (c == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(c));
  }
  const char sep = style == PathStyle::kWindows ? '\\' : '/';
  std::string out = parts.prefix;
  if (parts.root) out += sep;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += sep;
    out += kept[i];
  }
  return out;
}

// ".." is kept, not resolved, and the prefixes are compared as text, so "C:" and "c:" differ.
bool same_path(std::string_view a, std::string_view b, PathStyle style) {
  auto key = [&](std::string_view p) {
    PathParts parts = split_parts(p, style);
    std::erase(parts.components, std::string("."));
    return parts;
  };
  PathParts x = key(a), y = key(b);
  return x.prefix == y.prefix && x.root == y.root && x.components == y.components;
}

}  // namespace ovisk::host
