#pragma once

namespace ovisk::host {

struct AppState;

// The single update slot (filled in with the update commands).
struct PendingUpdate {};

// Empties the slot unless its update is being installed. The caller may hold the runtime lock
// (and the sidecar lock after it); the pending_update lock comes last.
void clear_pending_update_unless_installing(AppState& state);
// Empties the slot whatever its phase. Takes only the pending_update lock.
void clear_pending_update(AppState& state);

}  // namespace ovisk::host
