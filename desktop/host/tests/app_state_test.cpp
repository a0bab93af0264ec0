/*
 * Tests the creation of the product-family folders, the settling of the project picker and the
 * initial AppState, using fake host paths rooted in a temporary directory.
 */
#include "state/app_state.h"

#include <gtest/gtest.h>

#include "ovisk/platform/paths.h"
#include "test_support.h"

namespace ovisk::host {
namespace {

using testing::FakeHostPaths;
using testing::TempDir;

TEST(ProductFamilyDirs, CreatesAllFiveAndAcceptsThemAgain) {
  TempDir tmp;
  FakeHostPaths paths(tmp.path());
  auto first = resolve_product_family_dirs(paths);
  ASSERT_TRUE(first) << first.error().chain();
  const fs::path family = *paths.app_data_;
  EXPECT_EQ(first->family, family);
  EXPECT_EQ(first->windows, family / "windows");
  EXPECT_EQ(first->runtime, family / "windows" / "runtime");
  EXPECT_EQ(first->logs, family / "windows" / "logs");
  EXPECT_EQ(first->install_locks, family / "ovisk-desktop-install-locks");
  for (const auto& d : {first->family, first->windows, first->runtime, first->logs, first->install_locks}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
  }
  // The second call finds all five folders already there and must still succeed.
  EXPECT_TRUE(resolve_product_family_dirs(paths));
}

TEST(ProductFamilyDirs, ReportsWhatCouldNotBeCreated) {
  TempDir tmp;
  FakeHostPaths paths(tmp.path());
  // A file where the logs folder belongs makes its creation fail.
  testing::write_text(*paths.app_data_ / "windows" / "logs", "a file in the way");
  auto r = resolve_product_family_dirs(paths);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "create Desktop directory " + platform::path_display(*paths.app_data_ / "windows" / "logs"));
  EXPECT_TRUE(fs::is_directory(*paths.app_data_ / "windows" / "runtime"));  // made before it stay

  // Without an app-data folder, nothing can be resolved.
  paths.app_data_.reset();
  auto unresolved = resolve_product_family_dirs(paths);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(), "resolve Desktop product-family directory");
}

TEST(ProjectPickerSlot, SettlesOnlyAnAwaitedChoiceIntoInterrupted) {
  struct Case {
    PickerState before, after;
    bool keeps_identity;
  };
  const Case cases[] = {
      {PickerState::kAwaitingAck, PickerState::kInterrupted, true},
      {PickerState::kInterrupted, PickerState::kNone, false},
      {PickerState::kOpen, PickerState::kNone, false},
      {PickerState::kNone, PickerState::kNone, false},
  };
  for (const auto& c : cases) {
    // Each case starts with an operation id set and generation 7.
    ProjectPickerSlot slot{"6f1c2d7e-0000-4000-8000-000000000001", 7, c.before};
    slot.settle();
    EXPECT_EQ(slot.state, c.after);
    // Only an awaited acknowledgement becomes interrupted and keeps its id and generation. Every
    // other state becomes none, with an empty id and generation 0.
    EXPECT_EQ(slot.operation_id.empty(), !c.keeps_identity);
    EXPECT_EQ(slot.source_generation, c.keeps_identity ? 7u : 0u);
  }
}

TEST(AppState, StartsStoppedWithTheLoadedGeometry) {
  HostState hs;
  hs.window_state = WindowState{};
  hs.window_state->maximized = true;
  AppState state(ProductFamilyDirs{}, "de", std::nullopt, hs, "op-id");
  EXPECT_EQ(state.runtime.phase, RuntimePhase::kStopped);
  EXPECT_FALSE(state.runtime.webview_compatible);
  EXPECT_EQ(state.runtime.picker.state, PickerState::kNone);
  EXPECT_EQ(state.runtime.bootstrap_operation_id, "op-id");
  // The loaded window state becomes the normal geometry as given, maximized flag included.
  EXPECT_EQ(state.normal_geometry, hs.window_state);
  // Stopped and exited are not busy; updating is.
  EXPECT_FALSE(is_lifecycle_busy(RuntimePhase::kStopped));
  EXPECT_FALSE(is_lifecycle_busy(RuntimePhase::kExited));
  EXPECT_TRUE(is_lifecycle_busy(RuntimePhase::kUpdating));
}

}  // namespace
}  // namespace ovisk::host
