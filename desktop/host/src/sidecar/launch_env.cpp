#include "sidecar/launch_env.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "lib/settings.h"
#include "ovisk/base/text.h"
#include "ovisk/platform/environment.h"
#include "ovisk/platform/paths.h"

namespace ovisk::host {
namespace {

using platform::path_from_utf8;
using platform::path_text;

#ifdef _WIN32
constexpr const char* kSidecarRelativePath = "sidecar/ovisk-sidecar/ovisk-sidecar.exe";
#else
constexpr const char* kSidecarRelativePath = "sidecar/ovisk-sidecar/ovisk-sidecar";
#endif

constexpr std::string_view kRecognisedTools[] = {"git", "npm", "npx", "node", "terraform", "tolmex"};

bool is_separator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

bool is_ascii_alnum(unsigned char c) { return std::isalnum(c) && c < 0x80; }

// A path split into its prefix (Windows drive, UNC share or verbatim prefix), whether it has a
// root, and its components.
struct PathParts {
  std::string prefix;
  bool root = false;
  std::vector<std::string> components;
};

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
      ++k;
      while (k < p.size() && !sep(k)) ++k;
      i = std::min(k, p.size());
      parts.prefix = std::string(p.substr(0, i));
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

Result<fs::path> resolve_sidecar_executable(const HostPaths& paths) {
  if (auto value = platform::get_env("OVISK_DESKTOP_SIDECAR")) return path_from_utf8(*value);
  OVISK_TRY_ASSIGN(fs::path resources, paths.resource_dir());
  // The relative text is appended as it stands, forward slashes included.
  return resources / kSidecarRelativePath;
}

Result<fs::path> resolve_desktop_config_dir(const HostPaths& paths) {
  OVISK_TRY_ASSIGN(fs::path home, paths.home_dir());
  fs::path fallback = home / ".ovisk";
  auto value = platform::get_env("OVISK_CONFIG_DIR");
  if (!value) return fallback;
  OVISK_TRY_ASSIGN(fs::path family, paths.app_local_data_dir());
  fs::path base = family / "runtime";
  if (!is_valid_utf8(*value)) return absolutize_and_normalize_path(path_from_utf8(*value), base);

  std::string text(trim_white_space(*value));
  if (text.empty()) return fallback;
  if (text == "~") {
    text = path_text(home);
  } else if (text.starts_with("~/") || text.starts_with("~\\")) {
    text = path_text(home / path_from_utf8(text.substr(2)));
  }
  return absolutize_and_normalize_path(path_from_utf8(expand_env_references(text)), base);
}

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

fs::path absolutize_and_normalize_path(const fs::path& path, const fs::path& base) {
  fs::path absolute = path.is_absolute() ? path : base / path;
  if (auto canonical = platform::canonicalize(absolute)) return *canonical;
  return path_from_utf8(normalize_lexically(path_text(absolute), kNativePathStyle));
}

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

bool same_path(std::string_view a, std::string_view b, PathStyle style) {
  auto key = [&](std::string_view p) {
    PathParts parts = split_parts(p, style);
    std::erase(parts.components, std::string("."));
    return parts;
  };
  PathParts x = key(a), y = key(b);
  return x.prefix == y.prefix && x.root == y.root && x.components == y.components;
}

std::string slugify_chars(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += is_ascii_alnum(c) ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    // One "-" for each character, whatever its UTF-8 length.
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    std::size_t n = 1;
    while (n < len && i + n < text.size() &&
           (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) {
      ++n;
    }
    out += '-';
    i += n;
  }
  return out;
}

std::string derive_install_id(std::string_view identifier) {
  return slugify_chars(ascii_lower(std::string(identifier) + "-windows"));
}

std::array<std::uint16_t, 33> loopback_port_candidates(std::string_view install_id) {
  auto digest = sha256(install_id);
  std::uint64_t prefix = 0;
  for (int i = 0; i < 8; ++i) prefix = (prefix << 8) | digest[static_cast<std::size_t>(i)];
  std::uint64_t h = prefix % 18000;
  std::array<std::uint16_t, 33> ports{};
  ports[0] = 8766;
  for (std::uint64_t k = 0; k < 32; ++k) {
    ports[k + 1] = static_cast<std::uint16_t>(12000 + (h + k) % 18000);
  }
  return ports;
}

std::vector<std::string> split_path_list(std::string_view value, PathStyle style) {
  std::vector<std::string> entries;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    if (style == PathStyle::kWindows && c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == (style == PathStyle::kWindows ? ';' : ':')) {
      entries.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  entries.push_back(std::move(current));
  return entries;
}

Result<std::string> join_path_list(const std::vector<std::string>& entries, PathStyle style) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    if (i > 0) out += style == PathStyle::kWindows ? ';' : ':';
    if (style == PathStyle::kWindows) {
      if (e.find('"') != std::string::npos) return fail("path segment contains `\"`");
      if (e.find(';') != std::string::npos) {
        out += '"' + e + '"';
        continue;
      }
    } else if (e.find(':') != std::string::npos) {
      return fail("path segment contains `:`");
    }
    out += e;
  }
  return out;
}

void push_unique_path(std::vector<std::string>& list, std::string path, PathStyle style) {
  if (path.empty()) return;
  for (const auto& existing : list) {
    if (same_path(existing, path, style)) return;
  }
  list.push_back(std::move(path));
}

namespace {

bool tool_file_matches(const fs::path& file, std::string_view key) {
  auto name = platform::path_to_utf8(file.filename());
  if (!name) return false;
#ifdef _WIN32
  std::string lower = ascii_lower(*name);
  return lower == key || lower == std::string(key) + ".exe";
#else
  return *name == key;
#endif
}

}  // namespace

Result<std::string> assemble_gui_path(const HostPaths& paths) {
  OVISK_TRY_ASSIGN(fs::path sidecar, resolve_sidecar_executable(paths));
  OVISK_TRY_ASSIGN(fs::path config_dir, resolve_desktop_config_dir(paths));
  auto path_var = platform::get_env("PATH");
  DesktopPathSettings settings = read_desktop_path_settings_in(config_dir);

  std::vector<std::string> list;
  std::error_code ec;
  for (const auto& [key, tool] : settings.tool_paths) {
    if (std::find(std::begin(kRecognisedTools), std::end(kRecognisedTools), key) ==
        std::end(kRecognisedTools)) {
      continue;
    }
    if (!tool.is_absolute() || !fs::is_regular_file(tool, ec) || !tool_file_matches(tool, key)) continue;
    push_unique_path(list, path_text(tool.parent_path()));
  }
  for (const auto& dir : settings.search_paths) {
    if (dir.is_absolute() && fs::is_directory(dir, ec)) push_unique_path(list, path_text(dir));
  }
  if (path_var) {
    for (auto& entry : split_path_list(*path_var, kNativePathStyle)) push_unique_path(list, std::move(entry));
  }
  push_unique_path(list, path_text(sidecar.parent_path()));
#ifdef _WIN32
  std::string system_root = platform::get_env("SystemRoot").value_or("C:\\Windows");
  push_unique_path(list, path_text(path_from_utf8(system_root) / "System32"));
  push_unique_path(list, system_root);
#endif
  return with_context(join_path_list(list, kNativePathStyle), "assemble Desktop GUI PATH");
}

}  // namespace ovisk::host
