#pragma once

// What the start and the close flow of the runtime share: their common error texts and the label
// lookup in the host's UI language.

#include <string>
#include <string_view>

#include "state/app_state.h"
#include "state/labels.h"

namespace ovisk::host::lifecycle {

inline constexpr const char* kBusy = "Desktop sidecar lifecycle is busy";
inline constexpr const char* kNotRunning = "Desktop sidecar is not running";
// A close flow whose sidecar has been replaced by a newer run leaves that run alone.
inline constexpr const char* kChangedWhileClosing = "Desktop sidecar changed while it was being closed";

inline std::string label_text(const AppState& state, std::string_view key) {
  return std::string(label(state.language, key));
}

}  // namespace ovisk::host::lifecycle
