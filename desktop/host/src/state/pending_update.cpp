/*
 * Builds the status answered for an update query from the pending-update slot and clears that slot
 * under its own lock. The three clears each take pending_update_lock and differ only in which
 * entries they spare: none, one being installed, or one from another operation. Both status
 * builders take current_version from the config version; serialize_update_status writes five fixed
 * keys as JSON.
 */
#include "state/pending_update.h"

#include "ovisk/base/json.h"
#include "ovisk/host/app_config.h"
#include "state/app_state.h"

namespace ovisk::host {

std::string_view pending_update_phase_name(PendingUpdatePhase phase) {
  switch (phase) {
    case PendingUpdatePhase::kChecking: return "checking";
    case PendingUpdatePhase::kAvailable: return "available";
    case PendingUpdatePhase::kDownloading: return "downloading";
    case PendingUpdatePhase::kDownloaded: return "downloaded";
    case PendingUpdatePhase::kInstalling: return "installing";
  }
  // Reached only for a value outside the five enumerators, which then reads as "checking".
  return "checking";
}

void clear_pending_update(AppState& state) {
  std::lock_guard lock(state.pending_update_lock);
  state.pending_update.reset();
}

void clear_pending_update_unless_installing(AppState& state) {
  std::lock_guard lock(state.pending_update_lock);
  // An entry in the installing phase survives; an empty slot stays empty.
  if (state.pending_update && state.pending_update->phase == PendingUpdatePhase::kInstalling) return;
  state.pending_update.reset();
}

void clear_pending_update_if_operation(AppState& state, std::string_view operation_id) {
  std::lock_guard lock(state.pending_update_lock);
  // Only operation ids are compared; an empty slot is left as is.
  if (state.pending_update && state.pending_update->operation_id == operation_id) state.pending_update.reset();
}

std::string_view host_version() { return config::kVersion; }

DesktopUpdateStatus update_status_from_pending(const PendingUpdate& entry) {
  DesktopUpdateStatus status;
  // Availability follows whether the check found an update, not the phase: a checking entry with
  // no update gives available false and phase "checking".
  status.available = entry.update.has_value();
  status.current_version = std::string(host_version());
  if (entry.update) {
    status.latest_version = entry.update->version;
    status.notes = entry.update->notes;
  }
  status.phase = std::string(pending_update_phase_name(entry.phase));
  return status;
}

DesktopUpdateStatus idle_update_status() {
  DesktopUpdateStatus status;
  status.current_version = std::string(host_version());
  status.phase = "idle";
  return status;
}

std::string serialize_update_status(const DesktopUpdateStatus& status) {
  // Absent optional text becomes the JSON literal null, never an empty string.
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? json::quote(*v) : std::string("null"); };
  return std::string("{\"available\":") + (status.available ? "true" : "false") +
         ",\"currentVersion\":" + json::quote(status.current_version) +
         ",\"latestVersion\":" + text_or_null(status.latest_version) +
         ",\"notes\":" + text_or_null(status.notes) + ",\"phase\":" + json::quote(status.phase) + "}";
}

}  // namespace ovisk::host
