#pragma once

// The user's configuration directory, where "settings.yml" lies and which the sidecar is given,
// and the path rules it is resolved with.

#include <filesystem>
#include <string>
#include <string_view>

#include "ovisk/base/error.h"
#include "state/host_paths.h"

namespace ovisk::host {

// Path rules of the two platforms. The Windows rules are pure and hold on every platform.
enum class PathStyle { kWindows, kPosix };
#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::kPosix;
#endif

Result<fs::path> resolve_desktop_config_dir(const HostPaths& paths);
fs::path absolutize_and_normalize_path(const fs::path& path, const fs::path& base);

// Lexical normalisation of an absolute path: prefix, root, "." dropped, ".." never above root.
std::string normalize_lexically(std::string_view path, PathStyle style);
// Compares component by component: both separators on Windows, repeated or trailing separators
// and inner "." do not count, case counts.
bool same_path(std::string_view a, std::string_view b, PathStyle style);
// Expands "$NAME" and "${NAME}" references; unset variables stay as written.
std::string expand_env_references(std::string_view text);

}  // namespace ovisk::host
