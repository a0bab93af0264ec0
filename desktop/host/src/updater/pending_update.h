#pragma once

namespace ovisk::host {

struct AppState;

// The single update slot (filled in with the update commands).
struct PendingUpdate {};

// Empties the slot unless its update is being installed. The caller may hold the runtime lock
// (and the sidecar lock after it); the pending_update lock comes last.
void clear_pending_update_unless_installing(AppState& state);

}  // namespace ovisk::host
