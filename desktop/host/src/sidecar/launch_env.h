#pragma once

// Where things are and what a sidecar is given: its executable, the configuration directory, the
// install id, the loopback port candidates and the tool search path ("--gui-path").

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/host_paths.h"
#include "ovisk/base/error.h"

namespace ovisk::host {

// Path rules of the two platforms. The Windows rules are pure and hold on every platform.
enum class PathStyle { kWindows, kPosix };
#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::kPosix;
#endif

Result<fs::path> resolve_sidecar_executable(const HostPaths& paths);
Result<fs::path> resolve_desktop_config_dir(const HostPaths& paths);
fs::path absolutize_and_normalize_path(const fs::path& path, const fs::path& base);

std::string derive_install_id(std::string_view identifier);
std::string slugify_chars(std::string_view text);
std::array<std::uint16_t, 33> loopback_port_candidates(std::string_view install_id);

Result<std::string> assemble_gui_path(const HostPaths& paths);
void push_unique_path(std::vector<std::string>& list, std::string path, PathStyle style = kNativePathStyle);

// The pieces, pure.
// Splits a PATH value: ";" with double-quoted parts (quotes removed) on Windows, ":" on POSIX.
std::vector<std::string> split_path_list(std::string_view value, PathStyle style);
// Joins with ";" (an entry holding ";" is quoted; one holding a double quote fails) or ":".
Result<std::string> join_path_list(const std::vector<std::string>& entries, PathStyle style);
// Lexical normalisation of an absolute path: prefix, root, "." dropped, ".." never above root.
std::string normalize_lexically(std::string_view path, PathStyle style);
// Compares component by component: both separators on Windows, repeated or trailing separators
// and inner "." do not count, case counts.
bool same_path(std::string_view a, std::string_view b, PathStyle style);
// Expands "$NAME" and "${NAME}" references; unset variables stay as written.
std::string expand_env_references(std::string_view text);

}  // namespace ovisk::host
