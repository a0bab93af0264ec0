#include "updater/pending_update.h"

#include "lib/app_state.h"

namespace ovisk::host {

void clear_pending_update_unless_installing(AppState& state) {
  std::lock_guard lock(state.pending_update_lock);
  // No update is installed before the update commands exist: the slot is simply emptied.
  state.pending_update.reset();
}

void clear_pending_update(AppState& state) {
  std::lock_guard lock(state.pending_update_lock);
  state.pending_update.reset();
}

}  // namespace ovisk::host
