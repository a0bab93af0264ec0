/*
 * Creates the single main window and keeps its geometry. create_main_window reads the saved state
 * under host_state_lock, fits it to the current monitors, opens the window with the bootstrap
 * script and the navigation guards, then records its first geometry and subscribes to its events.
 * Move and resize events refresh AppState's normal_geometry, which holds the last geometry seen
 * while the window was not maximized. persist_main_window_state writes into host_state the current
 * geometry or, while the window is maximized, that normal geometry with the maximized flag set.
 * The two locks are never held together.
 */
#include "app/main_window.h"

#include "app/startup.h"
#include "app/window_rules.h"
#include "state/app_state.h"

namespace ovisk::host {

Result<void> create_main_window(shell::App& app, const std::string& bootstrap_operation_id,
                                const std::string& language, const std::string& theme,
                                const std::optional<std::string>& startup_recovery_error) {
  auto state = app.state<AppState>();
  std::optional<WindowState> saved;
  {
    std::lock_guard lock(state->host_state_lock);
    saved = state->host_state.window_state;
  }
  // If the monitor query fails, the list is empty and restore_window_geometry decides the
  // placement without monitors.
  std::vector<shell::Monitor> monitors = app.available_monitors().value_or(std::vector<shell::Monitor>{});
  RestoredGeometry geometry = restore_window_geometry(saved, monitors);

  shell::WindowConfig config;
  config.label = kMainWindowLabel;
  config.url = shell::asset_url("index.html");
  config.title = "ovisk";
  config.inner_size = geometry.size;
  config.min_inner_size = kMinimumClientSize;
  config.maximized = geometry.maximized;
  config.visible = true;
  config.drag_drop_handler = false;
  config.initialization_script = bootstrap_init_script(bootstrap_operation_id, language, startup_recovery_error, theme);
  // The callbacks capture a copy of app and are mutable because the guards take a non-const App
  // reference.
  config.on_navigation = [app](const std::string& url) mutable { return guard_navigation(app, url); };
  config.on_new_window = [app](const shell::NewWindowRequest& request) mutable {
    return guard_new_window(app, request);
  };
  config.position = geometry.position;
  OVISK_TRY_ASSIGN(shell::Window window, app.create_window(std::move(config)));

  // Records the first geometry at once, so a maximize before any move or resize still leaves a
  // normal geometry to save. A window that opens maximized records nothing.
  record_normal_window_geometry(window, app);
  window.on_window_event([app](shell::WindowEvent& event) mutable {
    // Looks the window up by label at each event and ignores the event once no such window exists.
    if (auto main = app.get_window(kMainWindowLabel)) handle_main_window_event(app, *main, event);
  });
  return {};
}

Result<std::optional<WindowState>> capture_main_window_state(shell::Window& window) {
  OVISK_TRY_ASSIGN(bool maximized, window.is_maximized());
  // Returns an empty optional when maximized, so a maximized size never replaces normal_geometry.
  if (maximized) return std::optional<WindowState>();
  OVISK_TRY_ASSIGN(double scale, window.scale_factor());
  OVISK_TRY_ASSIGN(shell::PhysicalPosition position, window.outer_position());
  OVISK_TRY_ASSIGN(shell::PhysicalSize size, window.inner_size());
  OVISK_TRY_ASSIGN(WindowState state, window_state_from(scale, position, size));
  return std::optional<WindowState>(std::move(state));
}

void record_normal_window_geometry(shell::Window& window, shell::App& app) {
  auto captured = capture_main_window_state(window);
  // Both an error and a maximized window leave normal_geometry as it was.
  if (!captured || !*captured) return;
  auto state = app.state<AppState>();
  if (!state) return;
  std::lock_guard lock(state->normal_geometry_lock);
  state->normal_geometry = std::move(**captured);
}

Result<void> persist_main_window_state(shell::App& app) {
  auto window = app.get_window(kMainWindowLabel);
  auto state = app.state<AppState>();
  if (!window || !state) return {};
  OVISK_TRY_ASSIGN(bool maximized, window->is_maximized());
  WindowState next;
  if (maximized) {
    {
      std::lock_guard lock(state->normal_geometry_lock);
      // With no normal geometry recorded, the saved state is a default WindowState with only the
      // maximized flag set.
      if (state->normal_geometry) next = *state->normal_geometry;
    }
    next.maximized = true;
  } else {
    OVISK_TRY_ASSIGN(std::optional<WindowState> captured, capture_main_window_state(*window));
    // Maximized meanwhile: nothing but the flag is known.
    if (captured) next = std::move(*captured);
  }
  {
    std::lock_guard lock(state->host_state_lock);
    // If the write fails, the function returns the error and normal_geometry stays unchanged.
    OVISK_TRY(set_window_state(state->host_state, next));
  }
  std::lock_guard lock(state->normal_geometry_lock);
  // After a successful write, normal_geometry matches exactly what was saved, including the
  // maximized flag.
  state->normal_geometry = std::move(next);
  return {};
}

void handle_main_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  switch (event.kind()) {
    case shell::WindowEventKind::kMoved:
    case shell::WindowEventKind::kResized:
      record_normal_window_geometry(window, app);
      break;
    case shell::WindowEventKind::kCloseRequested:
      // The window stays until the application exits.
      event.prevent_close();
      begin_shutdown(app);
      break;
    default:
      break;
  }
}

bool guard_navigation(shell::App& app, const std::string& url) {
  // The origin is copied under runtime_lock, and decide_navigation runs after the lock is
  // released.
  std::optional<std::string> origin;
  if (auto state = app.state<AppState>()) {
    std::lock_guard lock(state->runtime_lock);
    origin = state->runtime.origin;
  }
  switch (decide_navigation(url, origin)) {
    case NavigationVerdict::kAllow:
      return true;
    case NavigationVerdict::kOpenExternally:
      (void)app.open_url(url);  // a failure still refuses the navigation
      return false;
    case NavigationVerdict::kRefuse:
      return false;
  }
  // This line is reached only for a verdict outside the three cases above, and it refuses the
  // navigation.
  return false;
}

shell::NewWindowResponse guard_new_window(shell::App& app, const shell::NewWindowRequest& request) {
  // Blank popups open in a new window. http and https URLs go to the system opener and are denied
  // here, and any other URL is denied without being opened.
  if (is_blank_popup_request(request.url, request.size)) return shell::NewWindowResponse::kAllow;
  if (auto url = Url::parse(request.url); url && (url->scheme == "http" || url->scheme == "https")) {
    (void)app.open_url(request.url);
  }
  return shell::NewWindowResponse::kDeny;
}

}  // namespace ovisk::host
