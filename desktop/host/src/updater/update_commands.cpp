/*
 * Runs the check and download commands as a state machine kept in AppState's pending update entry:
 * checking, available, downloading, downloaded. Each command stamps the entry with an operation id
 * and the sidecar generation under pending_update_lock, then releases the lock for the network
 * work. Before storing anything, it confirms that the runtime still runs, the generation is
 * unchanged and the entry is still its own. Stale or failed work clears the entry only when it
 * still holds the same operation id, and every error reaches the page as the localized recovery
 * label.
 */
#include "updater/update_commands.h"

#include "lib/labels.h"
#include "ovisk/platform/system.h"
#include "sidecar/lifecycle.h"

namespace ovisk::host {
namespace {

// Copied under host_state_lock so the comparison uses a stable value.
std::optional<std::string> dismissed_version(AppState& state) {
  std::lock_guard lock(state.host_state_lock);
  return state.host_state.dismissed_update_version;
}

// True only when both exist and the version strings are equal.
bool is_dismissed(const std::optional<UpdateRecord>& update, const std::optional<std::string>& dismissed) {
  return update && dismissed && update->version == *dismissed;
}

// What the check does after the caller check; the command answers its errors with the label.
Result<DesktopUpdateStatus> run_check(const HostAppRef& app, AppState& state) {
  // Fails unless the local runtime is running.
  OVISK_TRY_ASSIGN(const std::uint64_t generation, running_generation(state));
  std::optional<std::string> dismissed = dismissed_version(state);
  const std::string operation_id = platform::new_uuid_v4();
  {
    std::lock_guard lock(state.pending_update_lock);
    auto& entry = state.pending_update;
    // An entry from another sidecar generation is replaced below.
    if (entry && entry->sidecar_generation == generation) {
      if (is_dismissed(entry->update, dismissed)) {
        entry.reset();
        return idle_update_status();
      }
      // One check per entry: a second call answers what the first found or is still finding.
      return update_status_from_pending(*entry);
    }
    entry = std::make_unique<PendingUpdate>();
    entry->operation_id = operation_id;
    entry->sidecar_generation = generation;
    entry->phase = PendingUpdatePhase::kChecking;
  }
  // Settings are read and checked on each call, and the network call runs with no lock held.
  auto client = UpdateClient::create(app->updater_settings(), host_version());
  if (!client) {
    // Clears only an entry that still holds this operation id, so a newer operation's entry
    // survives.
    clear_pending_update_if_operation(state, operation_id);
    return fail(std::move(client.error()));
  }
  auto found = client->check();
  if (!found) {
    clear_pending_update_if_operation(state, operation_id);
    return fail(std::move(found.error()));
  }
  if (!is_update_operation_current(state, operation_id, generation)) {
    clear_pending_update_if_operation(state, operation_id);
    return fail("Desktop updater check belongs to a stale lifecycle operation");
  }
  // Read again: the version may have been dismissed while the feed was being fetched.
  dismissed = dismissed_version(state);
  if (is_dismissed(*found, dismissed)) {
    clear_pending_update_if_operation(state, operation_id);
    return idle_update_status();
  }
  std::lock_guard lock(state.pending_update_lock);
  auto& entry = state.pending_update;
  // Checked again under the lock, because is_update_operation_current released it before this
  // point.
  if (!entry || entry->operation_id != operation_id || entry->sidecar_generation != generation) {
    return fail("Desktop updater check belongs to a stale operation");
  }
  // The feed offered no newer version, so the entry is dropped and the status is idle.
  if (!*found) {
    entry.reset();
    return idle_update_status();
  }
  entry->update = std::move(**found);
  entry->phase = PendingUpdatePhase::kAvailable;
  return update_status_from_pending(*entry);
}

Result<DesktopUpdateStatus> run_download(const HostAppRef& app, AppState& state) {
  OVISK_TRY_ASSIGN(const std::uint64_t generation, running_generation(state));
  std::string operation_id;
  UpdateRecord update;
  {
    std::lock_guard lock(state.pending_update_lock);
    auto& entry = state.pending_update;
    if (!entry) return fail("no Desktop update is available");
    // A repeated download call answers the current status instead of starting a second transfer.
    if (entry->phase == PendingUpdatePhase::kDownloading || entry->phase == PendingUpdatePhase::kDownloaded) {
      return update_status_from_pending(*entry);
    }
    if (entry->phase != PendingUpdatePhase::kAvailable || entry->sidecar_generation != generation ||
        !entry->update) {
      return fail("Desktop updater is busy or belongs to a stale sidecar generation");
    }
    // Marked as downloading, with the record copied under the lock, so the download runs unlocked
    // on its own copy.
    entry->phase = PendingUpdatePhase::kDownloading;
    operation_id = entry->operation_id;
    update = *entry->update;
  }
  auto client = UpdateClient::create(app->updater_settings(), host_version());
  // A failed create is treated the same as a failed download.
  Result<UpdateArchive> bytes = client ? client->download(update) : fail(std::move(client.error()));
  if (!bytes) {
    // Computed before taking pending_update_lock, because is_update_operation_current takes that
    // lock itself.
    const bool current = is_update_operation_current(state, operation_id, generation);
    std::lock_guard lock(state.pending_update_lock);
    auto& entry = state.pending_update;
    if (entry && entry->operation_id == operation_id) {
      // A failed download of a current operation goes back to available so it can be retried; a
      // stale one is dropped.
      if (current) {
        entry->phase = PendingUpdatePhase::kAvailable;
      } else {
        entry.reset();
      }
    }
    return fail(std::move(bytes.error()));
  }
  if (!is_update_operation_current(state, operation_id, generation)) {
    clear_pending_update_if_operation(state, operation_id);
    return fail("Desktop updater download belongs to a stale lifecycle operation");
  }
  // Made shared and const before the lock, so the archive is moved outside it.
  auto artifact = std::make_shared<const UpdateArchive>(std::move(*bytes));
  std::lock_guard lock(state.pending_update_lock);
  auto& entry = state.pending_update;
  if (!entry || entry->operation_id != operation_id || entry->sidecar_generation != generation) {
    return fail("Desktop updater download belongs to a stale operation");
  }
  entry->artifact = std::move(artifact);
  entry->phase = PendingUpdatePhase::kDownloaded;
  return update_status_from_pending(*entry);
}

template <class Body>
Result<DesktopUpdateStatus> run_update_command(const HostAppRef& app, Body body) {
  auto state = app->state();
  auto status = body(app, *state);
  // Any error, from the runtime check to the network, is replaced by the localized label.
  if (!status) return fail(std::string(label(state->language, "update_recovery_failed")));
  return status;
}

}  // namespace

Result<std::uint64_t> running_generation(AppState& state) {
  {
    std::lock_guard lock(state.runtime_lock);
    if (state.runtime.phase != RuntimePhase::kRunning) {
      return fail("Desktop updater is only available while the local runtime is running");
    }
  }
  return current_sidecar_generation(state);
}

// Checks the runtime phase, the sidecar generation and the pending entry in turn, each under its
// own lock. Any mismatch, or a failed generation read, gives false.
bool is_update_operation_current(AppState& state, std::string_view operation_id, std::uint64_t generation) {
  {
    std::lock_guard lock(state.runtime_lock);
    if (state.runtime.phase != RuntimePhase::kRunning) return false;
  }
  auto running = current_sidecar_generation(state);
  if (!running || *running != generation) return false;
  std::lock_guard lock(state.pending_update_lock);
  return state.pending_update && state.pending_update->operation_id == operation_id &&
         state.pending_update->sidecar_generation == generation;
}

Result<DesktopUpdateStatus> check_update(const HostAppRef& app) {
  return run_update_command(app, run_check);
}

Result<DesktopUpdateStatus> download_update(const HostAppRef& app) {
  return run_update_command(app, run_download);
}

}  // namespace ovisk::host
