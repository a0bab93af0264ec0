#pragma once

// Consent before a page of the runtime shows the plain value of a secret field: a native OK/Cancel
// dialog in the UI language that names the field. The host never sees the value itself.

#include <string>
#include <string_view>

#include "commands/dispatch.h"
#include "ovisk/base/error.h"
#include "state/host_app.h"

namespace ovisk::host {

inline constexpr std::size_t kMaxSecretKindBytes = 64;
inline constexpr std::size_t kMaxSecretIdBytes = 128;
inline constexpr std::size_t kMaxSecretFieldLabelBytes = 128;

// A call while a confirmation is on the screen is refused with this text, without a dialog.
inline constexpr const char* kSecretRevealActive = "a Desktop secret reveal confirmation is already active";

// True only when the user chose OK. Runs on the command lane; the dialog has no time limit.
Result<bool> confirm_secret_reveal(const HostAppRef& app, const std::string& kind,
                                   const std::string& id, const std::string& field_label);

// The question in the UI language, the label in it unchanged.
std::string secret_reveal_message(std::string_view language, std::string_view field_label);

// Shows the dialog and waits for the user.
bool show_secret_reveal_dialog(const HostAppRef& app, std::string_view language, std::string_view field_label);

}  // namespace ovisk::host
