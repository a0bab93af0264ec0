/*
 * Check and download work on the single pending-update slot, and each is tagged with a fresh
 * operation id and the sidecar generation that was running when it began. A check first stores a
 * kChecking entry, and a download first moves kAvailable to kDownloading. The feed or the archive
 * is then fetched with no lock held. Afterwards, is_update_operation_current and a second read of
 * the slot decide whether the result may still be stored, so a runtime restart or a replacing
 * entry makes it stale. Failures, including thrown ones caught by guarded, undo only this
 * operation's entry. run_update_command turns every failure into the label text.
 */
#include "commands/update_commands.h"

#include <exception>

#include "ovisk/platform/system.h"
#include "sidecar/lifecycle.h"
#include "state/labels.h"
#include "updater/update_client.h"

namespace ovisk::host {
namespace {

// A copy is returned so callers compare it without holding host_state_lock.
std::optional<std::string> dismissed_version(AppState& state) {
  std::lock_guard lock(state.host_state_lock);
  return state.host_state.dismissed_update_version;
}

// Compares whole strings exactly; false when either side is absent.
bool is_dismissed(const std::optional<UpdateRecord>& update, const std::optional<std::string>& dismissed) {
  return update && dismissed && update->version == *dismissed;
}

// A step's exception takes the command's failure road.
template <class Step>
auto guarded(Step step) -> decltype(step()) {
  // The decltype return keeps the step's own Result type, so each step's errors and exceptions
  // return the same way.
  return errors_from_exceptions("Desktop updater failed", step);
}

Result<UpdateClient> make_client(const HostAppRef& app) {
  // The transfer limits are set after create, overriding whatever the client started with.
  OVISK_TRY_ASSIGN(UpdateClient client, UpdateClient::create(app->updater_settings(), host_version()));
  client.limits = app->update_transfer_limits();
  return client;
}

// The check after its entry "checking" was stored: asks the feed and stores what it found.
Result<DesktopUpdateStatus> check_and_store(const HostAppRef& app, AppState& state, const std::string& operation_id,
                                            std::uint64_t generation) {
  OVISK_TRY_ASSIGN(const UpdateClient client, make_client(app));
  // The feed is asked with no lock held, so the entry can change or go meanwhile.
  OVISK_TRY_ASSIGN(std::optional<UpdateRecord> found, client.check());
  // Stale if the runtime stopped, a different generation now runs, or the slot holds another
  // operation.
  if (!is_update_operation_current(state, operation_id, generation)) {
    return fail("Desktop updater check belongs to a stale lifecycle operation");
  }
  // A version dismissed during the check removes only this operation's entry, and the answer is
  // idle.
  if (is_dismissed(found, dismissed_version(state))) {
    clear_pending_update_if_operation(state, operation_id);
    return idle_update_status();
  }
  std::lock_guard lock(state.pending_update_lock);
  auto& entry = state.pending_update;
  // Checked again under the lock, because the slot may have changed between the check above and
  // this lock.
  if (!entry || entry->operation_id != operation_id || entry->sidecar_generation != generation) {
    return fail("Desktop updater check belongs to a stale operation");
  }
  // No update found: the entry goes, so the next check asks the feed again instead of answering
  // idle from a cached entry.
  if (!found) {
    entry.reset();
    return idle_update_status();
  }
  entry->update = std::move(*found);
  entry->phase = PendingUpdatePhase::kAvailable;
  return update_status_from_pending(*entry);
}

// What the check does after the caller check; the command answers its errors with the label.
Result<DesktopUpdateStatus> run_check(const HostAppRef& app, AppState& state) {
  // Fails unless the runtime phase is running.
  OVISK_TRY_ASSIGN(const std::uint64_t generation, running_generation(state));
  const std::optional<std::string> dismissed = dismissed_version(state);
  // A fresh id is made even when an existing entry answers below; it is used only if a new entry
  // is created.
  const std::string operation_id = platform::new_uuid_v4();
  {
    std::lock_guard lock(state.pending_update_lock);
    auto& entry = state.pending_update;
    // An entry of an older generation falls through and is replaced by this check's entry.
    if (entry && entry->sidecar_generation == generation) {
      // An entry whose version was dismissed after it was stored is dropped here.
      if (is_dismissed(entry->update, dismissed)) {
        entry.reset();
        return idle_update_status();
      }
      // One check per entry: a second call answers what the first found or is still finding.
      return update_status_from_pending(*entry);
    }
    auto created = std::make_unique<PendingUpdate>();
    created->operation_id = operation_id;
    created->sidecar_generation = generation;
    // kChecking is what a concurrent second call answers while this check is still running.
    created->phase = PendingUpdatePhase::kChecking;
    entry = std::move(created);
  }
  // Every failure from here on, an exception included, removes this operation's entry (an entry
  // of another operation stays), so the next check asks the feed again.
  auto status = guarded([&] { return check_and_store(app, state, operation_id, generation); });
  // Removes the entry only if it still carries this operation's id.
  if (!status) clear_pending_update_if_operation(state, operation_id);
  return status;
}

// The download after its entry was set "downloading": fetches and verifies the archive and
// stores the bytes.
Result<DesktopUpdateStatus> download_and_store(const HostAppRef& app, AppState& state, const std::string& operation_id,
                                               std::uint64_t generation, const UpdateRecord& update) {
  OVISK_TRY_ASSIGN(const UpdateClient client, make_client(app));
  // The download runs with no lock held.
  OVISK_TRY_ASSIGN(UpdateArchive bytes, client.download(update));
  // A restart or a replaced entry during the download discards the archive.
  if (!is_update_operation_current(state, operation_id, generation)) {
    return fail("Desktop updater download belongs to a stale lifecycle operation");
  }
  // The shared archive is built before the lock, so the move of the bytes does not hold
  // pending_update_lock.
  auto artifact = std::make_shared<const UpdateArchive>(std::move(bytes));
  std::lock_guard lock(state.pending_update_lock);
  auto& entry = state.pending_update;
  // Rechecked under the lock, since the slot may have changed after the currency check.
  if (!entry || entry->operation_id != operation_id || entry->sidecar_generation != generation) {
    return fail("Desktop updater download belongs to a stale operation");
  }
  entry->artifact = std::move(artifact);
  entry->phase = PendingUpdatePhase::kDownloaded;
  return update_status_from_pending(*entry);
}

// Only an entry in kAvailable of the running generation, with an update record, starts a download.
Result<DesktopUpdateStatus> run_download(const HostAppRef& app, AppState& state) {
  OVISK_TRY_ASSIGN(const std::uint64_t generation, running_generation(state));
  std::string operation_id;
  UpdateRecord update;
  {
    std::lock_guard lock(state.pending_update_lock);
    auto& entry = state.pending_update;
    if (!entry) return fail("no Desktop update is available");
    // A download already running or finished is answered with its status, without comparing
    // generations.
    if (entry->phase == PendingUpdatePhase::kDownloading || entry->phase == PendingUpdatePhase::kDownloaded) {
      return update_status_from_pending(*entry);
    }
    // kChecking, an older generation, or a missing record is refused here.
    if (entry->phase != PendingUpdatePhase::kAvailable || entry->sidecar_generation != generation ||
        !entry->update) {
      return fail("Desktop updater is busy or belongs to a stale sidecar generation");
    }
    // The id and the record are copied under the lock, so the fetch below runs without it.
    operation_id = entry->operation_id;
    update = *entry->update;
    entry->phase = PendingUpdatePhase::kDownloading;
  }
  // Every failure from here on, an exception included: the entry of this operation, while still
  // downloading, goes back to "available" if the operation is current, else it is removed.
  auto status = guarded([&] { return download_and_store(app, state, operation_id, generation, update); });
  if (!status) {
    // Computed before taking pending_update_lock, because is_update_operation_current takes that
    // lock itself.
    const bool current = is_update_operation_current(state, operation_id, generation);
    std::lock_guard lock(state.pending_update_lock);
    auto& entry = state.pending_update;
    // Only this operation's entry, and only while still downloading, is rolled back.
    if (entry && entry->operation_id == operation_id && entry->phase == PendingUpdatePhase::kDownloading) {
      if (current) {
        entry->phase = PendingUpdatePhase::kAvailable;
      } else {
        entry.reset();
      }
    }
  }
  return status;
}

// Shared wrapper for both commands: it runs the body with exceptions caught and replaces any error
// with the localised label.
template <class Body>
Result<DesktopUpdateStatus> run_update_command(const HostAppRef& app, Body body) {
  auto state = app->state();
  auto status = guarded([&] { return body(app, *state); });
  // The underlying error message is dropped; the caller sees only the label text.
  if (!status) return fail(std::string(label(state->language, "update_recovery_failed")));
  return status;
}

}  // namespace

// The phase is checked and the lock released before the generation is read.
Result<std::uint64_t> running_generation(AppState& state) {
  {
    std::lock_guard lock(state.runtime_lock);
    if (state.runtime.phase != RuntimePhase::kRunning) {
      return fail("Desktop updater is only available while the local runtime is running");
    }
  }
  return current_sidecar_generation(state);
}

// Answers false at the first failed check: runtime not running, a different or unreadable
// generation, or a slot without this exact operation and generation.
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

// Adds the label error mapping around run_check.
Result<DesktopUpdateStatus> check_update(const HostAppRef& app) {
  return run_update_command(app, run_check);
}

// Adds the label error mapping around run_download.
Result<DesktopUpdateStatus> download_update(const HostAppRef& app) {
  return run_update_command(app, run_download);
}

}  // namespace ovisk::host
