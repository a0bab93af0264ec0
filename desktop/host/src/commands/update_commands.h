#pragma once

// The commands that find and download an update: check_update and download_update. Both run on a
// blocking worker and answer a DesktopUpdateStatus; the dispatcher has checked the caller, and
// every failure is answered with the text of the label `update_recovery_failed`.

#include <cstdint>
#include <string_view>

#include "commands/dispatch.h"
#include "state/host_app.h"
#include "state/pending_update.h"

namespace ovisk::host {

Result<DesktopUpdateStatus> check_update(const HostAppRef& app);
Result<DesktopUpdateStatus> download_update(const HostAppRef& app);

// The generation of the running sidecar; an error unless the runtime phase is `running`.
Result<std::uint64_t> running_generation(AppState& state);

// True while the runtime runs the sidecar of `generation` and the slot holds the entry of that
// operation and generation. Takes the runtime, sidecar and pending_update locks one after another.
bool is_update_operation_current(AppState& state, std::string_view operation_id, std::uint64_t generation);

}  // namespace ovisk::host
