#pragma once

// The main window's rules that need no window: the bootstrap global, restoring and capturing the
// geometry, and which navigations and new windows are admitted.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ovisk/shell/geometry.h"
#include "state/host_state.h"

namespace ovisk::host {

inline constexpr shell::LogicalSize kDefaultClientSize{1180, 780};
inline constexpr shell::LogicalSize kMinimumClientSize{860, 620};
inline constexpr double kMaximumClientExtent = 32768;

// "window.__OVISK_BOOTSTRAP__ = {...};" with the keys in sorted order, written compactly.
std::string bootstrap_init_script(std::string_view bootstrap_operation_id, std::string_view language,
                                  const std::optional<std::string>& startup_recovery_error, std::string_view theme);

struct RestoredGeometry {
  shell::LogicalSize size = kDefaultClientSize;
  std::optional<shell::LogicalPosition> position;  // absent: the shell places the window
  bool maximized = false;
};

// Works out the geometry to open with from the saved state and the monitors' work areas.
RestoredGeometry restore_window_geometry(const std::optional<WindowState>& saved,
                                         std::span<const shell::Monitor> monitors);

// The state of a window that is not maximized. Error: "main window scale factor is invalid".
Result<WindowState> window_state_from(double scale_factor, shell::PhysicalPosition outer_position,
                                      shell::PhysicalSize client_size);

enum class NavigationVerdict { kAllow, kOpenExternally, kRefuse };
// The built-in page and the healthy origin (scheme, host and effective port) are allowed; any other
// http or https address goes to the system browser; everything else is refused.
NavigationVerdict decide_navigation(std::string_view url, const std::optional<std::string>& healthy_origin);

// A blank pop-up ("about:blank", no query or fragment) of 420 x 160, each within 1.
bool is_blank_popup_request(std::string_view url, const std::optional<shell::LogicalSize>& size);

}  // namespace ovisk::host
