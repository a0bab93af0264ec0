#pragma once

// Readings of the user's "settings.yml" (read only), and the UI language and theme.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/host_paths.h"

namespace ovisk::host {

struct DesktopUiSettings {
  std::optional<std::string> language;
};
struct DesktopAppearanceSettings {
  std::optional<std::string> theme;
};
struct DesktopSettings {
  std::optional<DesktopUiSettings> ui;
  std::optional<DesktopAppearanceSettings> appearance;
};

struct DesktopPathSettings {
  std::map<std::string, fs::path> tool_paths;  // ascending byte order of the keys
  std::vector<fs::path> search_paths;
};

inline constexpr const char* kSettingsFileName = "settings.yml";
// A larger settings file counts as invalid.
inline constexpr std::size_t kSettingsFileMaxBytes = 1 << 20;
// What one reading may take out of the file: entries (a tool path, a search path, the language,
// the theme) and the bytes of their texts, an alias counted each time it is taken. An alias only
// names its anchor's node, so without these a small file could ask for gigabytes; past either
// bound the file counts as invalid.
inline constexpr std::size_t kSettingsReadingMaxEntries = 4096;
inline constexpr std::size_t kSettingsReadingMaxBytes = kSettingsFileMaxBytes;
inline constexpr std::string_view kDefaultTheme = "graphite";

// Pure readings of the file's text: nullopt / empty on any fault.
std::optional<DesktopSettings> parse_desktop_settings(std::string_view text);
DesktopPathSettings parse_desktop_path_settings(std::string_view text);

// The supervisor's reading of "settings.yml" in a known configuration directory.
DesktopPathSettings read_desktop_path_settings_in(const fs::path& config_dir);

// Readings from the configuration directory, each time from disk.
std::optional<DesktopSettings> read_desktop_settings(const HostPaths& paths);
// The configuration directory must resolve; a missing or invalid file gives no paths.
Result<DesktopPathSettings> read_desktop_path_settings(const HostPaths& paths);

std::optional<std::string> normalize_language_code(std::string_view text);
std::string resolve_ui_language(const HostPaths& paths);
std::string resolve_theme(const HostPaths& paths);

}  // namespace ovisk::host
