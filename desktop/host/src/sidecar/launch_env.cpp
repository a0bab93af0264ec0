/*
 * Works out what a sidecar is launched with. That is its executable path, taken from
 * OVISK_DESKTOP_SIDECAR or else the resource directory, and an install id made from the app
 * identifier. It also covers 33 loopback ports derived from the id's SHA-256, and the PATH text
 * passed as its GUI search path. assemble_gui_path builds that text from the settings' tool and
 * search directories, the inherited PATH, the sidecar's own directory and, on Windows, the system
 * directories. It drops repeats, so each directory keeps its first position.
 */
#include "sidecar/launch_env.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "ovisk/base/text.h"
#include "ovisk/platform/environment.h"
#include "ovisk/platform/paths.h"
#include "state/settings.h"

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

// The byte reaches isalnum as unsigned char, and the c < 0x80 test keeps locale-specific letters
// above ASCII out.
bool is_ascii_alnum(unsigned char c) { return std::isalnum(c) && c < 0x80; }

}  // namespace

Result<fs::path> resolve_sidecar_executable(const HostPaths& paths) {
  // The environment override wins outright; it is converted to a path but not checked for
  // existence.
  if (auto value = platform::get_env("OVISK_DESKTOP_SIDECAR")) return path_from_utf8(*value);
  OVISK_TRY_ASSIGN(fs::path resources, paths.resource_dir());
  // The relative text is appended as it stands, forward slashes included.
  return resources / kSidecarRelativePath;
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
  // Example: "a.b" becomes "a.b-windows", then "a-b-windows".
  return slugify_chars(ascii_lower(std::string(identifier) + "-windows"));
}

std::array<std::uint16_t, 33> loopback_port_candidates(std::string_view install_id) {
  auto digest = sha256(install_id);
  std::uint64_t prefix = 0;
  for (int i = 0; i < 8; ++i) prefix = (prefix << 8) | digest[static_cast<std::size_t>(i)];
  // The first 8 digest bytes, read big-endian, choose a start within an 18000-port window.
  std::uint64_t h = prefix % 18000;
  std::array<std::uint16_t, 33> ports{};
  ports[0] = 8766;
  for (std::uint64_t k = 0; k < 32; ++k) {
    // Ports follow on from 12000 + h and wrap within 12000 to 29999: with h = 17990 they are 29990
    // to 29999, then 12000 to 12021.
    ports[k + 1] = static_cast<std::uint16_t>(12000 + (h + k) % 18000);
  }
  return ports;
}

std::vector<std::string> split_path_list(std::string_view value, PathStyle style) {
  std::vector<std::string> entries;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    // Quotes only toggle and are dropped, so a ; between them stays inside the entry; an empty
    // value still gives one empty entry.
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
        // Example: the entries a;b and c join as the first one in double quotes, then ;c.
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
  // Empty entries, such as those from a doubled separator, are dropped; same_path decides
  // duplicates by the given style.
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
  // On Windows the file name is compared after ASCII lowering and may carry .exe.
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
  // Only recognised tool keys count, and only an absolute path to a regular file whose name
  // matches its key; the directory holding it is what gets added.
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
  // The sidecar's directory and the system directories come after the inherited PATH, so a program
  // found earlier in the list is the one a PATH search picks.
  push_unique_path(list, path_text(sidecar.parent_path()));
#ifdef _WIN32
  std::string system_root = platform::get_env("SystemRoot").value_or("C:\\Windows");
  push_unique_path(list, path_text(path_from_utf8(system_root) / "System32"));
  push_unique_path(list, system_root);
#endif
  return with_context(join_path_list(list, kNativePathStyle), "assemble Desktop GUI PATH");
}

}  // namespace ovisk::host
