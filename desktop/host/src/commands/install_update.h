#pragma once

// install_update: turns the downloaded update into the running version. It stops the runtime with
// the user's consent (the close flow with the reason "update"), stages the update, hands over to
// the update helper and asks the window shell to exit with code 0. When staging or the handoff
// fails, it puts the host back into service: the runtime starts again for the saved project, the
// pending-update slot is emptied, the main window shows the runtime (or the recovery page) and the
// failed attempt's files go. The dispatcher has checked the caller; every failure answers the text
// of the label `update_recovery_failed`.

#include "state/host_app.h"

namespace ovisk::host {

Result<void> install_update(const HostAppRef& app);

}  // namespace ovisk::host
