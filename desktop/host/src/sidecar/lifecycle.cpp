/*
 * Drives a sidecar's life in the host: choosing ports, spawning, health checking and publishing a
 * new sidecar, and watching for its exit. It also switches the main window between the sidecar and
 * the bootstrap or recovery page. Runtime phase, origin and pickers live under runtime_lock, the
 * stored SidecarProcess under sidecar_lock, and persisted host state under host_state_lock.
 * Functions take these briefly and in turn; lock_runtime_and_sidecar takes the first two together.
 * A start sets the phase to starting, then start_sidecar either publishes the sidecar as running
 * or, through StartAttemptGuard, leaves the phase exited.
 */
#include "sidecar/lifecycle.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "ovisk/base/text.h"
#include "ovisk/base/url.h"
#include "ovisk/host/app_config.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"
#include "ovisk/shell/assets.h"
#include "sidecar/control_message.h"
#include "sidecar/health.h"
#include "sidecar/launch_env.h"
#include "sidecar/lifecycle_shared.h"
#include "state/labels.h"
#include "state/pending_update.h"
#include "state/settings.h"

namespace ovisk::host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lifecycle::kBusy;
using lifecycle::kChangedWhileClosing;
using lifecycle::kNotRunning;
using lifecycle::label_text;

namespace {

std::mutex g_spawn_limits_lock;
// Spawn limits for the whole process; each start reads a copy, and only
// set_spawn_limits_for_testing replaces them.
SpawnLimits g_spawn_limits;

SpawnLimits spawn_limits() {
  std::lock_guard lock(g_spawn_limits_lock);
  return g_spawn_limits;
}

// Ends a failed start: no origin, the picker settled, the phase `exited`. The sidecar slot is not
// touched: a sidecar that failed its start was never stored.
class StartAttemptGuard {
 public:
  explicit StartAttemptGuard(AppState& state) : state_(state) {}
  StartAttemptGuard(const StartAttemptGuard&) = delete;
  StartAttemptGuard& operator=(const StartAttemptGuard&) = delete;
  // Runs on every early return of start_sidecar, so a failure at any step leaves the phase exited
  // rather than starting.
  ~StartAttemptGuard() {
    if (completed_) return;
    std::lock_guard lock(state_.runtime_lock);
    state_.runtime.origin.reset();
    state_.runtime.picker.settle();
    state_.runtime.phase = RuntimePhase::kExited;
  }
  void complete() { completed_ = true; }

 private:
  AppState& state_;
  bool completed_ = false;
};

bool is_port_refusal(const Error& error) {
  const StartupFailure* failure = startup_failure_of(error);
  // Only these two startup codes let the start move on to the next port; any other spawn error
  // ends it.
  return failure && (failure->code == "port_in_use" || failure->code == "port_draining");
}

void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    // Unreserved bytes pass unchanged, a space becomes +, and every other byte, each byte of a
    // UTF-8 sequence included, becomes %XX: "a b/" gives "a+b%2F".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

RuntimeAndSidecarLocks lock_runtime_and_sidecar(AppState& state) {
  while (true) {
    std::unique_lock runtime(state.runtime_lock);
    // With try_to_lock, this caller never waits on the sidecar lock while keeping everyone else
    // out of the runtime state.
    std::unique_lock sidecar(state.sidecar_lock, std::try_to_lock);
    if (sidecar.owns_lock()) return {std::move(runtime), std::move(sidecar)};
    runtime.unlock();
    // Wait for the holder (an exchange, at most 10 seconds) without holding the runtime lock.
    std::lock_guard wait(state.sidecar_lock);
  }
}

// --- Start ---------------------------------------------------------------------------------------

std::vector<std::uint16_t> plan_port_attempts(const std::array<std::uint16_t, 33>& candidates,
                                              std::optional<std::uint16_t> saved_port,
                                              std::optional<PreferredLoopbackPortSource> saved_source,
                                              bool replace_occupied_port) {
  // There are three outcomes. A deterministic saved port without replacement is tried alone. With
  // replacement, the attempts are the 33 candidates minus the saved one, then 0. Otherwise all 33
  // candidates are tried, with 0 appended when replacing or when the saved port was not
  // deterministic. A request for port 0 is what start_sidecar records as an OS fallback.
  const bool deterministic = saved_source == PreferredLoopbackPortSource::kDeterministic;
  std::vector<std::uint16_t> ports;
  if (deterministic && saved_port) {
    if (!replace_occupied_port) return {*saved_port};
    for (auto p : candidates) {
      if (p != *saved_port) ports.push_back(p);
    }
    ports.push_back(0);
    return ports;
  }
  ports.assign(candidates.begin(), candidates.end());
  if (replace_occupied_port || !deterministic) ports.push_back(0);
  return ports;
}

std::string format_loopback_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

void set_spawn_limits_for_testing(const SpawnLimits& limits) {
  std::lock_guard lock(g_spawn_limits_lock);
  g_spawn_limits = limits;
}

Result<std::uint16_t> start_sidecar(const HostAppRef& app, const fs::path& project, bool replace_occupied_port) {
  auto state = app->state();
  StartAttemptGuard guard(*state);

  OVISK_TRY_ASSIGN(std::string gui_path, assemble_gui_path(app->paths()));
  // The install id depends only on the app identifier, so the candidate ports are the same on
  // every start.
  const std::string install_id = derive_install_id(config::kIdentifier);

  std::vector<std::uint16_t> attempts;
  {
    std::lock_guard lock(state->host_state_lock);
    attempts = plan_port_attempts(loopback_port_candidates(install_id), state->host_state.preferred_loopback_port,
                                  state->host_state.preferred_loopback_port_source, replace_occupied_port);
  }

  const SpawnLimits limits = spawn_limits();
  std::optional<Error> last_refusal;
  std::unique_ptr<SidecarProcess> sidecar;
  std::uint16_t requested_port = 0;
  for (std::uint16_t port : attempts) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(state->host_state_lock);
      HostState& host_state = state->host_state;
      // At the maximum the start stops rather than wrap to a generation already handed out.
      if (host_state.next_sidecar_generation == std::numeric_limits<std::uint64_t>::max()) {
        return fail("sidecar generation overflow");
      }
      generation = ++host_state.next_sidecar_generation;
      // A failed write keeps the raised value in memory: a generation is never used twice.
      OVISK_TRY(write_host_state(host_state));
    }
    // Each attempt gets its own generation, so a refused spawn's number is never given to a later
    // sidecar.
    auto spawned = spawn_sidecar(app->paths(), state->dirs, project, port, generation, gui_path, limits);
    if (spawned) {
      sidecar = std::move(*spawned);
      requested_port = port;
      break;
    }
    if (!is_port_refusal(spawned.error())) return fail(std::move(spawned.error()));
    last_refusal = std::move(spawned.error());
  }
  if (!sidecar) {
    if (last_refusal) return fail(std::move(*last_refusal));
    return fail("no Desktop loopback port candidate was usable");
  }

  const std::uint16_t port = sidecar->port;
  // The port reported by the spawned sidecar is used from here on; requested_port only decides the
  // source saved below.
  if (auto healthy = check_sidecar_health(port); !healthy) {
    terminate_and_drop_sidecar_process(std::move(sidecar));
    return fail(std::move(healthy.error()).context("Desktop sidecar failed its health check"));
  }

  Result<void> saved;
  {
    std::lock_guard lock(state->host_state_lock);
    state->host_state.preferred_loopback_port = port;
    state->host_state.preferred_loopback_port_source =
        requested_port != 0 ? PreferredLoopbackPortSource::kDeterministic : PreferredLoopbackPortSource::kOsFallback;
    saved = write_host_state(state->host_state);
  }
  if (!saved) {
    terminate_and_drop_sidecar_process(std::move(sidecar));
    return fail(std::move(saved.error()).context("persist the healthy Desktop loopback port"));
  }

  const std::string origin = format_loopback_url(port);
  // The origin is parsed only as a check; if it fails, the already healthy sidecar is stopped.
  if (auto parsed = Url::parse(origin); !parsed) {
    terminate_and_drop_sidecar_process(std::move(sidecar));
    return fail(std::move(parsed.error()).context("build the healthy Desktop loopback origin"));
  }

  const std::uint64_t generation = sidecar->generation;
  std::shared_ptr<std::atomic<bool>> pipe_closed = sidecar->pipe_closed;
  std::unique_ptr<SidecarProcess> older;
  {
    std::lock_guard lock(state->sidecar_lock);
    // The swap happens under the lock, and the older sidecar is terminated after the lock is
    // released, so its shutdown does not hold the slot.
    older = std::move(state->sidecar);
    state->sidecar = std::move(sidecar);
  }
  terminate_and_drop_sidecar_process(std::move(older));
  {
    // The phase becomes running only after the new sidecar is in its slot.
    std::lock_guard lock(state->runtime_lock);
    state->runtime.phase = RuntimePhase::kRunning;
    state->runtime.origin = origin;
  }
  try {
    // The watcher gets the generation and the pipe flag, not the sidecar, so when the pipe ends it
    // can tell whether the stored sidecar is still this one.
    std::thread(watch_sidecar_exit, app, generation, std::move(pipe_closed)).detach();
  } catch (const std::system_error&) {
    // The start has succeeded; the sidecar runs unwatched and its death shows at the next stop.
  }
  guard.complete();
  return port;
}

Result<std::uint16_t> start_sidecar_unless_busy(const HostAppRef& app, const fs::path& project,
                                                bool replace_occupied_port) {
  auto state = app->state();
  {
    std::lock_guard lock(state->runtime_lock);
    // Starting, running, close-prepared and stopping count as busy; every other phase, restarting
    // included, may start.
    switch (state->runtime.phase) {
      case RuntimePhase::kStarting:
      case RuntimePhase::kRunning:
      case RuntimePhase::kClosePrepared:
      case RuntimePhase::kStopping:
        return fail(kBusy);
      default:
        break;
    }
    clear_pending_update_unless_installing(*state);
    state->runtime.picker.settle();
    // Starting is set under the same lock as the check, so a second concurrent start sees busy.
    state->runtime.phase = RuntimePhase::kStarting;
  }
  return start_sidecar(app, project, replace_occupied_port);
}

Result<std::uint16_t> complete_bootstrap_picker(const HostAppRef& app, const fs::path& project,
                                                const std::string& bootstrap_operation_id) {
  auto state = app->state();
  {
    std::lock_guard lock(state->runtime_lock);
    RuntimeState& runtime = state->runtime;
    if (!runtime.bootstrap_picker || *runtime.bootstrap_picker != bootstrap_operation_id) {
      return fail("stale Desktop bootstrap picker completion");
    }
    // The id is consumed before the phase check, so repeating a completion refused as busy then
    // fails as stale.
    runtime.bootstrap_picker.reset();
    if (runtime.phase != RuntimePhase::kStopped && runtime.phase != RuntimePhase::kExited) return fail(kBusy);
    clear_pending_update_unless_installing(*state);
    runtime.picker.settle();
    runtime.phase = RuntimePhase::kStarting;
  }
  return start_sidecar(app, project, false);
}

Result<std::uint16_t> restart_sidecar_for_project(const HostAppRef& app) {
  auto state = app->state();
  std::optional<fs::path> project;
  {
    std::lock_guard lock(state->host_state_lock);
    project = state->host_state.recent_project;
  }
  if (!project) return fail("no Desktop project is selected");
  // request_close must succeed first; restarting is not a busy phase, so the start below goes
  // ahead.
  OVISK_TRY(request_close(app, "restart"));
  {
    std::lock_guard lock(state->runtime_lock);
    state->runtime.picker.settle();
    state->runtime.phase = RuntimePhase::kRestarting;
  }
  auto port = start_sidecar_unless_busy(app, *project, false);
  // A failed restart leaves the recovery page in the main window.
  if (!port) show_recovery_page(app, "runtime_restart_failed");
  return port;
}

Result<std::uint64_t> current_sidecar_generation(AppState& state) {
  std::lock_guard lock(state.sidecar_lock);
  if (!state.sidecar) return fail(kNotRunning);
  return state.sidecar->generation;
}

Result<void> navigate_main_window_to_sidecar(const HostAppRef& app, std::uint16_t port) {
  if (!app->has_main_window()) return fail("Desktop main window is unavailable");
  const std::string url = format_loopback_url(port);
  OVISK_TRY(Url::parse(url));
  return with_context(app->navigate_main_window(url), "navigate to healthy Desktop sidecar");
}

void watch_sidecar_exit(HostAppRef app, std::uint64_t generation, std::shared_ptr<std::atomic<bool>> pipe_closed) {
  while (!pipe_closed->load()) std::this_thread::sleep_for(50ms);
  auto state = app->state();
  std::unique_ptr<SidecarProcess> taken;
  {
    auto locks = lock_runtime_and_sidecar(*state);
    const RuntimePhase phase = state->runtime.phase;
    // Acts only if the stored sidecar still has this generation and was running or close-prepared;
    // if the sidecar was replaced or the phase moved on, the watcher returns without acting.
    if (state->sidecar && state->sidecar->generation == generation &&
        (phase == RuntimePhase::kRunning || phase == RuntimePhase::kClosePrepared)) {
      clear_pending_update_unless_installing(*state);
      taken = std::move(state->sidecar);
      state->runtime.origin.reset();
      state->runtime.picker.settle();
      state->runtime.phase = RuntimePhase::kExited;
    }
  }
  if (!taken) return;
  // Termination and the recovery page come after both locks are released.
  terminate_sidecar_process(*taken);
  show_recovery_page(app, "runtime_stopped");
  taken.reset();
}

void set_runtime_phase(RuntimeState& runtime, RuntimePhase phase) {
  // Leaving running always settles the picker; staying running keeps it.
  if (phase != RuntimePhase::kRunning) runtime.picker.settle();
  runtime.phase = phase;
}

std::string bootstrap_query(std::string_view mode, std::string_view bootstrap_operation_id, std::string_view theme,
                            const std::optional<std::string>& error) {
  std::string query = "mode=";
  append_form_encoded(query, mode);
  query += "&bootstrapOperationId=";
  append_form_encoded(query, bootstrap_operation_id);
  query += "&theme=";
  append_form_encoded(query, theme);
  if (error) {
    query += "&error=";
    append_form_encoded(query, *error);
  }
  return query;
}

void show_bootstrap_page(const HostAppRef& app, std::string_view mode, const std::optional<std::string>& error) {
  if (!app->has_main_window()) return;
  auto state = app->state();
  // Each page gets a new operation id, and the previous bootstrap picker and picker state are
  // dropped with it.
  const std::string operation_id = platform::new_uuid_v4();
  {
    std::lock_guard lock(state->runtime_lock);
    RuntimeState& runtime = state->runtime;
    runtime.bootstrap_operation_id = operation_id;
    runtime.webview_compatible = false;
    runtime.bootstrap_picker.reset();
    runtime.picker.reset();
  }
  const std::string theme = resolve_theme(app->paths());
  const std::string url = shell::asset_url("index.html") + "?" + bootstrap_query(mode, operation_id, theme, error);
  // A URL that does not parse skips navigation; the result of a navigation is ignored.
  if (!Url::parse(url)) return;
  (void)app->navigate_main_window(url);
}

void show_recovery_page(const HostAppRef& app, std::string_view label_key) {
  auto state = app->state();
  show_bootstrap_page(app, "recovery", label_text(*state, label_key));
}

// --- Project picker ------------------------------------------------------------------------------

Result<std::string> begin_project_picker(RuntimeState& runtime, std::uint64_t generation) {
  if (runtime.phase != RuntimePhase::kRunning) return fail(kNotRunning);
  // Only one picker at a time; its operation id and the generation it was opened for are what
  // set_default_project checks later.
  if (runtime.picker.state != PickerState::kNone) return fail("a Desktop project picker is already active");
  runtime.picker.operation_id = platform::new_uuid_v4();
  runtime.picker.source_generation = generation;
  runtime.picker.state = PickerState::kOpen;
  return runtime.picker.operation_id;
}

Result<void> set_default_project(const HostAppRef& app, const fs::path& project,
                                 const std::string& picker_operation_id, std::uint64_t source_generation) {
  auto state = app->state();
  // sidecar_lock stays held through the whole exchange, up to the response time-out, so the
  // sidecar cannot be replaced during the request.
  std::lock_guard lock(state->sidecar_lock);
  if (!state->sidecar) return fail(kNotRunning);
  if (state->sidecar->generation != source_generation) {
    return fail("Desktop project picker belongs to a stale sidecar generation");
  }
  const std::string path = to_valid_utf8(platform::path_text(project));
  json::Value request = control_message(
      "set-default-project", {{"path", json::Value::string(path)},
                              {"pickerOperationId", json::Value::string(picker_operation_id)},
                              {"sourceGeneration", json::Value::unsigned_integer(source_generation)}});
  OVISK_TRY_ASSIGN(json::Value answer, request_control_response(*state->sidecar, std::move(request), "default-project-set"));
  const json::Value* id = answer.find("pickerOperationId");
  const json::Value* generation = answer.find("sourceGeneration");
  const json::Value* echoed = answer.find("path");
  // Beyond the match done by request_control_response, the answer must echo the id as a string,
  // the generation as an unsigned integer, and the exact path text sent.
  if (!id || !id->is_string() || id->as_string() != picker_operation_id || !generation ||
      generation->kind() != json::Value::Kind::kUnsigned || generation->as_unsigned() != source_generation ||
      !echoed || !echoed->is_string() || echoed->as_string() != path) {
    return fail("Desktop project picker acknowledgement does not match the active operation");
  }
  // A matching acknowledgement can still carry a string error from the sidecar.
  if (const json::Value* error = answer.find("error"); error && error->is_string()) {
    return fail("Desktop sidecar rejected the selected project: " + error->as_string());
  }
  return {};
}

}  // namespace ovisk::host
