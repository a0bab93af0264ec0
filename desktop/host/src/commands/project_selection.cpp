/*
 * Runs the folder-picker command on one of two roads, chosen by the checked caller. First a
 * PickerClaim is taken: the bootstrap slot, keyed by the bootstrap operation id, or the sidecar's
 * picker slot, keyed by operation id and sidecar generation. Then the picker is shown with no lock
 * held, and the chosen folder is made canonical. On the bootstrap road, complete_bootstrap_picker
 * starts the runtime, the folder is saved, and the calling window moves to the returned loopback
 * port. On the sidecar road, the slot waits for acknowledgement while set_default_project tells
 * the runtime, then the folder is saved and the slot emptied.
 */
#include "commands/project_selection.h"

#include <filesystem>
#include <system_error>

#include "ovisk/base/json.h"
#include "ovisk/base/text.h"
#include "ovisk/base/url.h"
#include "ovisk/platform/paths.h"
#include "sidecar/lifecycle.h"
#include "state/labels.h"

namespace ovisk::host {

namespace fs = std::filesystem;

namespace {

// Answered when the bootstrap slot already holds an operation's id.
constexpr const char* kPickerActive = "a Desktop project picker is already active";
// Answered when the sidecar slot is found empty (kNone) at completion or at acknowledgement.
constexpr const char* kPickerGone = "Desktop project picker is no longer active";

// Which picker this call opened: the bootstrap page's (by its operation id) or the running
// sidecar's slot (by its operation id and generation).
struct PickerClaim {
  // Selects which slot release_picker clears and which completion road select_project_directory
  // takes.
  bool bootstrap = false;
  std::string operation_id;
  // Stays 0 for a bootstrap claim; only owns() compares it, and the bootstrap road never calls
  // owns().
  std::uint64_t generation = 0;

  // An empty slot is never owned, whatever its id and generation fields still hold.
  bool owns(const ProjectPickerSlot& slot) const {
    return slot.state != PickerState::kNone && slot.operation_id == operation_id && slot.source_generation == generation;
  }
};

// Frees this call's picker; one that another operation has replaced meanwhile is left alone.
void release_picker(AppState& state, const PickerClaim& claim) {
  // The ownership check and the reset happen under one lock, so a slot replaced by another
  // operation between them cannot be cleared by mistake.
  std::lock_guard lock(state.runtime_lock);
  RuntimeState& runtime = state.runtime;
  if (claim.bootstrap) {
    if (runtime.bootstrap_picker == claim.operation_id) runtime.bootstrap_picker.reset();
  } else if (claim.owns(runtime.picker)) {
    runtime.picker.reset();
  }
}

// The caller's id is compared as given with the lower-cased runtime id, so only a lower-case id
// can match.
Result<PickerClaim> open_bootstrap_picker(AppState& state, const std::optional<std::string>& bootstrap_operation_id) {
  OVISK_TRY_ASSIGN(std::string id, require_bootstrap_operation_id(bootstrap_operation_id));
  std::lock_guard lock(state.runtime_lock);
  RuntimeState& runtime = state.runtime;
  if (ascii_lower(runtime.bootstrap_operation_id) != id) return fail("stale bootstrap operation");
  // The picker is refused until the WebView compatibility check has passed.
  if (!runtime.webview_compatible) return fail("WebView compatibility check has not passed");
  if (runtime.bootstrap_picker) return fail(kPickerActive);
  // The slot stores the id; release_picker later compares it before clearing.
  runtime.bootstrap_picker = id;
  return PickerClaim{true, id, 0};
}

// The generation is read first; begin_project_picker then stamps the slot with it under
// runtime_lock, and the returned id plus that generation become the claim.
Result<PickerClaim> open_sidecar_picker(AppState& state) {
  OVISK_TRY_ASSIGN(std::uint64_t generation, current_sidecar_generation(state));
  std::lock_guard lock(state.runtime_lock);
  OVISK_TRY_ASSIGN(std::string id, begin_project_picker(state.runtime, generation));
  return PickerClaim{false, std::move(id), generation};
}

// The chosen folder, canonical (absolute, links resolved), a directory, and named in valid Unicode:
// the runtime is told the path and the host state saves it as text, neither may be given a
// mangled one.
Result<fs::path> canonical_project(const fs::path& chosen) {
  // A canonicalize error goes back to the caller as it is.
  OVISK_TRY_ASSIGN(fs::path canonical, platform::canonicalize(chosen));
  std::error_code ec;
  // A filesystem error while checking counts as "not a directory"; ec is not reported.
  if (!fs::is_directory(canonical, ec)) return fail("selected project is not a directory");
  // This check is what lets both completion roads dereference path_to_utf8 of the same path later.
  if (!platform::path_to_utf8(canonical)) return fail("selected project path is not valid Unicode");
  return canonical;
}

// The save failed: the runtime that took the project goes, and the recovery page says why.
Result<std::optional<ProjectSelection>> project_not_saved(const HostAppRef& app, AppState& state) {
  (void)force_stop_sidecar(app);
  // The stop result is ignored, so the answer is the persist error; the recovery page and the
  // answer use the same label key.
  show_recovery_page(app, "project_persist_failed");
  return fail(std::string(label(state.language, "project_persist_failed")));
}

// Takes only host_state_lock, never together with runtime_lock.
Result<void> save_recent_project(AppState& state, const fs::path& project) {
  std::lock_guard lock(state.host_state_lock);
  return set_recent_project(state.host_state, project);
}

// Completes in three stages: the slot is claimed under runtime_lock, the runtime is told and the
// folder saved with no lock held, and the acknowledgement is checked again under the lock.
Result<std::optional<ProjectSelection>> complete_on_sidecar(const HostAppRef& app, AppState& state,
                                                            const PickerClaim& claim, const fs::path& project) {
  {
    std::lock_guard lock(state.runtime_lock);
    RuntimeState& runtime = state.runtime;
    std::optional<std::string> refused;
    // An empty slot means the picker is gone; an owned slot that is not kOpen, a slot of another
    // claim, or a runtime that is not running makes the completion stale.
    if (runtime.picker.state == PickerState::kNone) {
      refused = kPickerGone;
    } else if (runtime.picker.state != PickerState::kOpen || !claim.owns(runtime.picker) ||
               runtime.phase != RuntimePhase::kRunning) {
      refused = "stale Desktop project picker completion";
    }
    if (refused) {
      // Only this claim's slot is cleared; a slot that another operation now holds is left alone.
      if (claim.owns(runtime.picker)) runtime.picker.reset();
      return fail(*refused);
    }
    // kAwaitingAck stays while the runtime is told outside the lock; a second completion on the
    // same claim now fails the kOpen test and is refused as stale.
    runtime.picker.state = PickerState::kAwaitingAck;
  }
  // If the runtime does not take the project, the claim is freed and nothing is saved.
  if (auto told = set_default_project(app, project, claim.operation_id, claim.generation); !told) {
    release_picker(state, claim);
    return fail(told.error().message());
  }
  // The folder is saved only after the runtime has taken it.
  if (!save_recent_project(state, project)) {
    release_picker(state, claim);
    return project_not_saved(app, state);
  }
  {
    std::lock_guard lock(state.runtime_lock);
    ProjectPickerSlot& slot = state.runtime.picker;
    // The slot may have been emptied or replaced while the lock was free; the answer is then an
    // error, although the project was already told to the runtime and saved.
    if (slot.state == PickerState::kNone) return fail(kPickerGone);
    if (slot.operation_id != claim.operation_id || slot.source_generation != claim.generation) {
      return fail("stale Desktop project picker acknowledgement");
    }
    slot.reset();
  }
  // path_to_utf8 already succeeded for this path in canonical_project.
  return ProjectSelection{*platform::path_to_utf8(project)};
}

Result<std::optional<ProjectSelection>> complete_on_bootstrap(const HostAppRef& app, AppState& state,
                                                              CallerWindow& window, const PickerClaim& claim,
                                                              const fs::path& project) {
  // The runtime takes the project before it is saved.
  auto port = complete_bootstrap_picker(app, project, claim.operation_id);
  if (!port) return fail(port.error().message());
  // Unlike the sidecar road, this road does not release the bootstrap claim on failure.
  if (!save_recent_project(state, project)) return project_not_saved(app, state);
  // The URL is checked before navigation; a parse failure returns after the project was already
  // taken and saved.
  const std::string url = format_loopback_url(*port);
  if (auto parsed = Url::parse(url); !parsed) return fail(parsed.error().message());
  if (auto moved = window.navigate(url); !moved) return fail(moved.error().message());
  return ProjectSelection{*platform::path_to_utf8(project)};
}

}  // namespace

// Only presence is checked here; open_bootstrap_picker compares the value.
Result<std::string> require_bootstrap_operation_id(const std::optional<std::string>& bootstrap_operation_id) {
  if (!bootstrap_operation_id) return fail("bootstrap operation is required");
  return *bootstrap_operation_id;
}

// A cancelled picker serialises as null; otherwise, for example, /srv/proj gives
// {"path":"/srv/proj"} after json::quote.
std::string serialize_project_selection(const std::optional<ProjectSelection>& selection) {
  if (!selection) return "null";
  return "{\"path\":" + json::quote(selection->path) + "}";
}

Result<std::optional<ProjectSelection>> select_project_directory(
    const HostAppRef& app, CallerWindow& window, const CheckedCaller& caller,
    const std::optional<std::string>& bootstrap_operation_id) {
  auto state = app->state();
  // Opening the claim fails fast, before any picker is shown, if a picker is already active or the
  // operation is stale.
  OVISK_TRY_ASSIGN(PickerClaim claim, caller.bootstrap_page ? open_bootstrap_picker(*state, bootstrap_operation_id)
                                                            : open_sidecar_picker(*state));

  // The command already runs on the command lane: it waits for the user here, holding no lock.
  Result<std::optional<fs::path>> chosen = fail("the folder picker failed");
  // An exception from the picker becomes an ordinary failure, so the claim below is still
  // released.
  try {
    chosen = app->pick_folder(std::string(label(state->language, "select_project")));
  } catch (const std::exception& e) {
    chosen = fail(std::string("the folder picker failed: ") + e.what());
  }
  // Both a picker failure and a cancel free the claim; a cancel answers an empty selection, not an
  // error.
  if (!chosen || !*chosen) {
    release_picker(*state, claim);
    if (!chosen) return fail(chosen.error().message());
    return std::optional<ProjectSelection>();
  }
  auto project = canonical_project(**chosen);
  // A folder that fails canonicalisation also frees the claim before the error is answered.
  if (!project) {
    release_picker(*state, claim);
    return fail(project.error().message());
  }
  // From here on, each completion road decides for itself whether the claim is released.
  if (claim.bootstrap) return complete_on_bootstrap(app, *state, window, claim, *project);
  return complete_on_sidecar(app, *state, claim, *project);
}

}  // namespace ovisk::host
