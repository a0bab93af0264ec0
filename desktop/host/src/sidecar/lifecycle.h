#pragma once

// The runtime's life: the start on a healthy loopback port, the exit watcher, the close flow with
// the user's consent, the orderly and the forced stop, the resume, the bootstrap page re-opened
// in its "stopping" and "recovery" modes, and the project-picker exchange with a running sidecar.
// Every operation here may wait (processes, the pipe, dialogs) and runs on a blocking worker.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovisk/base/error.h"
#include "sidecar/sidecar_process.h"
#include "state/app_state.h"
#include "state/host_app.h"
#include "state/host_state.h"

namespace ovisk::host {

// --- Start ---------------------------------------------------------------------------------------

// One attempt of a start: the port to ask for (0: the operating system chooses).
std::vector<std::uint16_t> plan_port_attempts(const std::array<std::uint16_t, 33>& candidates,
                                              std::optional<std::uint16_t> saved_port,
                                              std::optional<PreferredLoopbackPortSource> saved_source,
                                              bool replace_occupied_port);

// "http://127.0.0.1:{port}/".
std::string format_loopback_url(std::uint16_t port);

// The limits of one spawn; tests shorten them.
void set_spawn_limits_for_testing(const SpawnLimits& limits);

// The start itself; the caller has moved the phase to `starting`.
Result<std::uint16_t> start_sidecar(const HostAppRef& app, const std::filesystem::path& project,
                                    bool replace_occupied_port);
// Refused with "Desktop sidecar lifecycle is busy" while a start, a run or a stop is under way.
Result<std::uint16_t> start_sidecar_unless_busy(const HostAppRef& app, const std::filesystem::path& project,
                                                bool replace_occupied_port);
Result<std::uint16_t> complete_bootstrap_picker(const HostAppRef& app, const std::filesystem::path& project,
                                                const std::string& bootstrap_operation_id);
Result<std::uint16_t> restart_sidecar_for_project(const HostAppRef& app);
Result<std::uint64_t> current_sidecar_generation(AppState& state);
Result<void> navigate_main_window_to_sidecar(const HostAppRef& app, std::uint16_t port);

// Thread body: waits for the pipe of `generation` to end and then, unless a stop or a newer start
// owns the runtime, takes the sidecar and shows the recovery page.
void watch_sidecar_exit(HostAppRef app, std::uint64_t generation, std::shared_ptr<std::atomic<bool>> pipe_closed);

// --- Close, stop and resume ----------------------------------------------------------------------

// "quit", "restart" or "update": passed to the sidecar in "prepare-close".
using CloseReason = std::string_view;

Result<void> request_close(const HostAppRef& app, CloseReason reason);
// The orderly stop of the sidecar of `generation` (the one the close flow prepared).
Result<void> stop_sidecar(const HostAppRef& app, std::optional<std::uint64_t> generation = std::nullopt);
// Stops without consent. With a generation, a newer sidecar than that one is left running and the
// result is an error.
Result<void> force_stop_sidecar(const HostAppRef& app, std::optional<std::uint64_t> generation = std::nullopt);
Result<void> resume_close(const HostAppRef& app, std::optional<std::uint64_t> generation = std::nullopt);
// The caller holds the runtime lock.
void set_runtime_phase(RuntimeState& runtime, RuntimePhase phase);

// Whether "close-state" reports active work: a JSON integer above 0.
bool reports_active_work(const json::Value& close_state);

// The bootstrap page's query: mode, bootstrapOperationId, theme and, when given, error, as form
// data ("+" for a space).
std::string bootstrap_query(std::string_view mode, std::string_view bootstrap_operation_id, std::string_view theme,
                            const std::optional<std::string>& error);
void show_bootstrap_page(const HostAppRef& app, std::string_view mode, const std::optional<std::string>& error);
void show_recovery_page(const HostAppRef& app, std::string_view label_key);

// --- Project picker ------------------------------------------------------------------------------

// On the locked runtime state: a new picker operation id, or the error text.
Result<std::string> begin_project_picker(RuntimeState& runtime, std::uint64_t generation);
Result<void> set_default_project(const HostAppRef& app, const std::filesystem::path& project,
                                 const std::string& picker_operation_id, std::uint64_t source_generation);

// Takes the runtime lock and then the sidecar lock, never waiting for the sidecar lock while the
// runtime lock is held: an exchange holds the sidecar lock for up to 10 seconds, and the main
// thread takes the runtime lock.
struct RuntimeAndSidecarLocks {
  std::unique_lock<std::mutex> runtime;
  std::unique_lock<std::mutex> sidecar;
};
RuntimeAndSidecarLocks lock_runtime_and_sidecar(AppState& state);

}  // namespace ovisk::host
