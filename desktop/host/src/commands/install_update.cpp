#include "commands/install_update.h"

#include <exception>
#include <memory>
#include <utility>

#include "commands/update_commands.h"
#include "sidecar/lifecycle.h"
#include "state/labels.h"
#include "state/pending_update.h"
#include "updater/staging.h"

namespace ovisk::host {
namespace {

// Runs one waiting step on a thread of the blocking pool and waits for its result. A task that
// ended abnormally counts as that step's failure, under `join_context`.
template <class T, class F>
Result<T> run_blocking_task(const HostAppRef& app, F task, const char* join_context) {
  auto future = app->tasks().spawn_blocking(std::move(task));
  try {
    return future.get();
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context(join_context));
  } catch (...) {
    return fail(Error("the task ended abnormally").context(join_context));
  }
}

// What the installation takes from the slot before the close flow.
struct Installation {
  std::string operation_id;
  std::uint64_t generation = 0;
  std::string target_version;
  std::shared_ptr<const UpdateArchive> archive;
};

Result<Installation> take_downloaded_update(AppState& state) {
  OVISK_TRY_ASSIGN(const std::uint64_t generation, running_generation(state));
  std::lock_guard lock(state.pending_update_lock);
  auto& entry = state.pending_update;
  if (!entry) return fail("no Desktop update has been downloaded");
  if (entry->sidecar_generation != generation || entry->phase != PendingUpdatePhase::kDownloaded ||
      !entry->update || !entry->artifact) {
    return fail("Desktop updater is busy or belongs to a stale sidecar generation");
  }
  entry->phase = PendingUpdatePhase::kInstalling;
  // The version and the bytes are the command's own from here: a dismissal may empty the slot.
  return Installation{entry->operation_id, generation, entry->update->version, entry->artifact};
}

// The close flow did not stop the sidecar: the entry is "downloaded" again while its operation is
// current, and goes otherwise.
void return_entry_after_failed_close(AppState& state, const Installation& installation) {
  const bool current = is_update_operation_current(state, installation.operation_id, installation.generation);
  std::lock_guard lock(state.pending_update_lock);
  auto& entry = state.pending_update;
  if (!entry || entry->operation_id != installation.operation_id ||
      entry->sidecar_generation != installation.generation) {
    return;
  }
  if (current) {
    entry->phase = PendingUpdatePhase::kDownloaded;
  } else {
    entry.reset();
  }
}

// Staging or the handoff failed: the runtime starts again for the saved project.
Result<void> recover_from_failed_staging(const HostAppRef& app, AppState& state, Error staging_error) {
  std::optional<fs::path> project;
  {
    std::lock_guard lock(state.host_state_lock);
    project = state.host_state.recent_project;
  }
  Result<std::uint16_t> port = fail("no Desktop project is selected");
  if (project) {
    port = run_blocking_task<std::uint16_t>(
        app, [app, project = *project] { return start_sidecar_unless_busy(app, project, false); },
        "join Desktop sidecar update recovery");
  }
  clear_pending_update(state);
  if (!port) {
    show_recovery_page(app, "update_recovery_failed");
    return fail(std::move(staging_error).context("install Desktop update; sidecar recovery also failed: " +
                                                 port.error().chain()));
  }
  OVISK_TRY(navigate_main_window_to_sidecar(app, *port));
  finalize_failed_update_attempt(app);
  return fail(std::move(staging_error).context("install Desktop update"));
}

Result<void> run_install(const HostAppRef& app, AppState& state) {
  OVISK_TRY_ASSIGN(Installation installation, take_downloaded_update(state));

  auto closed = run_blocking_task<void>(app, [app] { return request_close(app, "update"); },
                                        "join Desktop sidecar stop operation");
  if (!closed) {
    return_entry_after_failed_close(state, installation);
    return fail(std::move(closed.error()).context("Desktop update is waiting for active work to finish"));
  }
  {
    std::lock_guard lock(state.runtime_lock);
    set_runtime_phase(state.runtime, RuntimePhase::kUpdating);
  }
  auto staged = run_blocking_task<void>(
      app,
      [app, version = installation.target_version, archive = installation.archive] {
        return stage_windows_update(app, version, std::span<const std::uint8_t>(archive->data(), archive->size()));
      },
      "join staged Windows update handoff");
  if (!staged) return recover_from_failed_staging(app, state, std::move(staged.error()));
  // The helper waits for this process to end before it runs the installer.
  app->exit(0);
  return {};
}

}  // namespace

Result<void> install_update(const HostAppRef& app) {
  auto state = app->state();
  // The error chain goes nowhere else: what survives of a failed handoff is the marker's error.
  if (!run_install(app, *state)) return fail(std::string(label(state->language, "update_recovery_failed")));
  return {};
}

}  // namespace ovisk::host
