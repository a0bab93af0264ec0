#pragma once

// "host-state.json": what the host remembers between runs.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ovisk/base/error.h"

namespace ovisk::host {

namespace fs = std::filesystem;

struct PhysicalWindowPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalWindowPosition&) const = default;
};

struct LogicalWindowSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalWindowSize&) const = default;
};

struct PhysicalWindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalWindowSize&) const = default;
};

struct WindowState {
  std::optional<PhysicalWindowPosition> physical_position;
  std::optional<LogicalWindowSize> logical_size;
  std::optional<PhysicalWindowSize> physical_size;
  std::optional<double> scale_factor;
  bool maximized = false;
  bool operator==(const WindowState&) const = default;
};

enum class PreferredLoopbackPortSource { kDeterministic, kOsFallback };

struct HostState {
  std::string desktop_install_id;
  std::optional<WindowState> window_state;
  std::optional<fs::path> recent_project;
  std::optional<std::uint16_t> preferred_loopback_port;
  std::optional<PreferredLoopbackPortSource> preferred_loopback_port_source;
  std::optional<std::string> dismissed_update_version;
  std::uint64_t next_sidecar_generation = 0;

  // Where the record is written: "host-state.json" in the windows directory. Not in the file.
  fs::path path;

  bool operator==(const HostState&) const = default;
};

inline constexpr const char* kHostStateFileName = "host-state.json";
// A larger file is unreadable, and a state that would not fit is not written.
inline constexpr std::size_t kHostStateMaxBytes = 1 << 20;

// Parses the file's text under the reader's rules (no I/O).
Result<HostState> parse_host_state(std::string_view text);
// The file's exact written form, or "path contains invalid UTF-8 characters".
Result<std::string> format_host_state(const HostState& state);

Result<HostState> load_host_state(const fs::path& host_state_dir,
                                  const std::optional<fs::path>& legacy_dir,
                                  const std::string& expected_install_id);
// The caller holds the host_state lock or owns the record.
Result<void> write_host_state(const HostState& state);
Result<void> replace_file(const fs::path& source, const fs::path& target);

// Set-with-rollback: on a failed write the previous value is back in place.
Result<void> set_recent_project(HostState& state, const fs::path& project);
Result<void> set_window_state(HostState& state, std::optional<WindowState> window_state);
Result<void> set_dismissed_update_version(HostState& state, std::optional<std::string> version);

}  // namespace ovisk::host
