#pragma once

// The project directory, chosen in the system's folder picker. From the bootstrap page the choice
// starts the runtime for it and the page moves to the runtime; from a page of the running
// runtime it goes to the sidecar through the project-picker handshake. On both roads it is saved
// as the recent project only once the runtime has taken it; a save that fails stops the runtime
// and shows the recovery page.

#include <optional>
#include <string>

#include "commands/dispatch.h"
#include "ovisk/base/error.h"
#include "state/host_app.h"

namespace ovisk::host {

struct ProjectSelection {
  std::string path;  // the canonical directory, as valid UTF-8
};

// Null when the user cancelled the picker. The road is the checked caller's: the bootstrap page's,
// else the healthy origin's. Runs on the command lane; the picker has no time limit.
Result<std::optional<ProjectSelection>> select_project_directory(
    const HostAppRef& app, CallerWindow& window, const CheckedCaller& caller,
    const std::optional<std::string>& bootstrap_operation_id);

Result<std::string> require_bootstrap_operation_id(const std::optional<std::string>& bootstrap_operation_id);

// "null", or {"path":"..."}.
std::string serialize_project_selection(const std::optional<ProjectSelection>& selection);

}  // namespace ovisk::host
