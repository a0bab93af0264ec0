/*
 * Resolves and creates the host's per-user folder tree, settles the folder-picker slot, and
 * constructs the shared AppState record from the loaded host state.
 */
#include "state/app_state.h"

#include "ovisk/host/app_config.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/paths.h"
#include "sidecar/sidecar_process.h"
#include "state/pending_update.h"

namespace ovisk::host {

// The application identifier is appended to the platform's local application-data folder, which
// makes this the family root used below.
Result<fs::path> SystemHostPaths::app_local_data_dir() const {
  OVISK_TRY_ASSIGN(fs::path base, platform::local_app_data_dir());
  return base / std::string(config::kIdentifier);
}
Result<fs::path> SystemHostPaths::resource_dir() const { return platform::resource_dir(); }
Result<fs::path> SystemHostPaths::home_dir() const { return platform::home_dir(); }

Result<ProductFamilyDirs> resolve_product_family_dirs(const HostPaths& paths) {
  auto family = paths.app_local_data_dir();
  if (!family) return fail(std::move(family.error()).context("resolve Desktop product-family directory"));
  ProductFamilyDirs dirs;
  dirs.family = *family;
  dirs.windows = dirs.family / "windows";
  dirs.runtime = dirs.windows / "runtime";
  dirs.logs = dirs.windows / "logs";
  dirs.install_locks = dirs.family / "ovisk-desktop-install-locks";
  // The order is parents first: family, then windows, then its runtime and logs. The first failure
  // names the folder it stopped at.
  for (const fs::path* dir : {&dirs.family, &dirs.windows, &dirs.runtime, &dirs.logs, &dirs.install_locks}) {
    if (auto r = platform::create_dir_all(*dir); !r) {
      return fail(std::move(r.error()).context("create Desktop directory " + platform::path_display(*dir)));
    }
  }
  return dirs;
}

// An interrupted slot keeps its operation id and generation, so a late acknowledgement can still
// be matched. Open, interrupted and none are all cleared.
void ProjectPickerSlot::settle() {
  if (state == PickerState::kAwaitingAck) {
    state = PickerState::kInterrupted;
  } else {
    reset();
  }
}

// normal_geometry is copied from the member host_state, not from the moved-from parameter. This
// works only because host_state is declared before normal_geometry.
AppState::AppState(ProductFamilyDirs dirs_in, std::string language_in,
                   std::optional<std::string> startup_recovery_error_in, HostState host_state_in,
                   std::string bootstrap_operation_id)
    : dirs(std::move(dirs_in)),
      language(std::move(language_in)),
      startup_recovery_error(std::move(startup_recovery_error_in)),
      host_state(std::move(host_state_in)),
      normal_geometry(host_state.window_state) {
  runtime.bootstrap_operation_id = std::move(bootstrap_operation_id);
}

// Defined here, where sidecar_process.h and pending_update.h are included, so the unique_ptr
// members can destroy those types in full.
AppState::~AppState() = default;

}  // namespace ovisk::host
