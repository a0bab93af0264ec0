#pragma once

// The single pending-update slot of AppState: the update that a check found, the verified archive
// once downloaded, and the operation and sidecar generation it belongs to.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/update_record.h"

namespace ovisk::host {

struct AppState;

enum class PendingUpdatePhase : std::uint8_t {
  kChecking = 0,
  kAvailable = 1,
  kDownloading = 2,
  kDownloaded = 3,
  kInstalling = 4,
};

// "checking", "available", "downloading", "downloaded", "installing".
std::string_view pending_update_phase_name(PendingUpdatePhase phase);

struct PendingUpdate {
  std::optional<UpdateRecord> update;
  // The verified archive; shared so that the installation takes it without a second copy.
  std::shared_ptr<const UpdateArchive> artifact;
  std::string operation_id;  // UUID of the check that created the entry
  std::uint64_t sidecar_generation = 0;
  PendingUpdatePhase phase = PendingUpdatePhase::kChecking;
};

// The three clears. Callers may hold the runtime lock (and the sidecar lock after it); the
// pending_update lock comes last.
// Empties the slot whatever its entry.
void clear_pending_update(AppState& state);
// Empties the slot unless its update is being installed.
void clear_pending_update_unless_installing(AppState& state);

// Empties the slot when its entry belongs to that operation (the generation is not compared).
void clear_pending_update_if_operation(AppState& state, std::string_view operation_id);

// What check_update and download_update answer.
struct DesktopUpdateStatus {
  bool available = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> notes;
  std::string phase;  // a phase name, or "idle"

  bool operator==(const DesktopUpdateStatus&) const = default;
};

// The host's own version, as text.
std::string_view host_version();
DesktopUpdateStatus update_status_from_pending(const PendingUpdate& entry);
DesktopUpdateStatus idle_update_status();
// The JSON object with its five keys in order, absent values as null.
std::string serialize_update_status(const DesktopUpdateStatus& status);

}  // namespace ovisk::host
