#pragma once

// The host's one shared record and the product-family directories.

#include <atomic>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "ovisk/base/error.h"
#include "state/host_paths.h"
#include "state/host_state.h"

namespace ovisk::host {

struct ProductFamilyDirs {
  fs::path family;         // local application data joined with the application identifier
  fs::path windows;        // family/windows: host-state.json, the update marker and staging
  fs::path runtime;        // windows/runtime
  fs::path logs;           // windows/logs
  fs::path install_locks;  // family/ovisk-desktop-install-locks
};

// Resolves the five directories and creates them in order.
Result<ProductFamilyDirs> resolve_product_family_dirs(const HostPaths& paths);

enum class RuntimePhase : std::uint8_t {
  kStopped = 0,
  kStarting = 1,
  kRunning = 2,
  kClosePrepared = 3,
  kStopping = 4,
  kRestarting = 5,
  kUpdating = 6,
  kExited = 7,
};

// Phases 1 to 6: a lifecycle operation is in progress.
constexpr bool is_lifecycle_busy(RuntimePhase p) {
  return p >= RuntimePhase::kStarting && p <= RuntimePhase::kUpdating;
}

enum class PickerState : std::uint8_t {
  kOpen = 0,
  kAwaitingAck = 1,
  kInterrupted = 2,
  kNone = 255,
};

struct ProjectPickerSlot {
  std::string operation_id;  // UUID text; meaningful in every state but kNone
  std::uint64_t source_generation = 0;
  PickerState state = PickerState::kNone;

  // awaiting_ack becomes interrupted (keeping id and generation); every other state becomes none.
  void settle();
  void reset() { *this = ProjectPickerSlot{}; }
};

struct RuntimeState {
  std::optional<std::string> origin;  // "http://127.0.0.1:{port}/"
  ProjectPickerSlot picker;
  std::string bootstrap_operation_id;
  bool webview_compatible = false;
  std::optional<std::string> bootstrap_picker;
  RuntimePhase phase = RuntimePhase::kStopped;
};

// Filled in by the sidecar supervisor and the updater.
struct SidecarProcess;
struct PendingUpdate;

struct AppState {
  AppState(ProductFamilyDirs dirs, std::string language, std::optional<std::string> startup_recovery_error,
           HostState host_state, std::string bootstrap_operation_id);
  ~AppState();

  // Fixed after setup; read without a lock.
  const ProductFamilyDirs dirs;
  const std::string language;
  const std::optional<std::string> startup_recovery_error;

  // Locks held together are taken in the order runtime, sidecar, pending_update.
  std::mutex host_state_lock;
  HostState host_state;
  std::mutex normal_geometry_lock;
  std::optional<WindowState> normal_geometry;
  std::mutex runtime_lock;
  RuntimeState runtime;
  std::mutex sidecar_lock;
  std::unique_ptr<SidecarProcess> sidecar;
  std::mutex pending_update_lock;
  std::unique_ptr<PendingUpdate> pending_update;
  std::atomic<bool> shutdown_started{false};
  // A secret-reveal confirmation is on the screen; there is at most one.
  std::atomic<bool> secret_reveal_open{false};
};

}  // namespace ovisk::host
