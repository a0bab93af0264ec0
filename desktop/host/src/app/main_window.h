#pragma once

// The one window, labelled `main`: created on the bootstrap page with the bootstrap global, its
// geometry restored and kept, its navigation and new windows guarded, its close turned into the
// application's shutdown.

#include <optional>
#include <string>

#include "ovisk/shell/app.h"
#include "state/host_state.h"

namespace ovisk::host {

inline constexpr const char* kMainWindowLabel = "main";

Result<void> create_main_window(shell::App& app, const std::string& bootstrap_operation_id,
                                const std::string& language, const std::string& theme,
                                const std::optional<std::string>& startup_recovery_error);

// Absent while the window is maximized.
Result<std::optional<WindowState>> capture_main_window_state(shell::Window& window);
void record_normal_window_geometry(shell::Window& window, shell::App& app);
// Saves the geometry into "host-state.json"; succeeds without a main window.
Result<void> persist_main_window_state(shell::App& app);
void handle_main_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event);

bool guard_navigation(shell::App& app, const std::string& url);
shell::NewWindowResponse guard_new_window(shell::App& app, const shell::NewWindowRequest& request);

}  // namespace ovisk::host
