// install_update as the runtime's page calls it, with a real runtime (the stand-in sidecar) and a
// stand-in update helper in the resource folder: the refusals, the user returning in the close
// dialog, a failed orderly stop, a failed handoff with and without a saved project, and the handoff
// that ends the host with exit code 0.
#include <gtest/gtest.h>

#include "../commands/command_harness.h"
#include "ovisk/testing/stand_in.h"
#include "sidecar/lifecycle.h"
#include "stand_in_helper.h"
#include "state/labels.h"
#include "state/pending_update.h"
#include "windows_update/update_attempt.h"

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using windows_update::UpdateAttemptPhase;

const json kBusy = {{"type", "close-state"}, {"activeWorkCount", 1}};

class InstallUpdateTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    env_.set("OVISK_DESKTOP_SIDECAR", platform::path_text(ovisk::testing::stand_in_sidecar_path()));
    env_.set("OVISK_CONFIG_DIR", std::nullopt);
    env_.set("OVISK_STAND_IN_UPDATER_MODE", "acknowledge");
    app_->helper_identity = testing::ship_stand_in_helper(tmp_ / "resources" / "bin");
    fs::create_directories(project_);
    set_project(project_);
    testing::give_own_port(state());
    windows_ = state().dirs.windows;
    marker_ = windows_ / std::string(windows_update::kUpdateMarkerFileName);
  }
  void TearDown() override {
    testing::end_acknowledged_helper(marker_);
    (void)force_stop_sidecar(app_);
  }

  // Starts the runtime with the stand-in following `extra`; gives its origin.
  std::string start_runtime(json extra = json::object()) {
    std::filesystem::remove(report_);
    extra["report"] = platform::path_text(report_);
    if (!extra.contains("http")) extra["http"] = json::object();
    env_.set(ovisk::testing::kStandInScriptVariable,
             platform::path_text(ovisk::testing::write_script(tmp_ / "script.json", extra)));
    auto port = start_sidecar_unless_busy(app_, project_, false);
    EXPECT_TRUE(port) << (port ? "" : port.error().chain());
    return port ? format_loopback_url(*port) : "";
  }
  std::uint32_t sidecar_pid() {
    auto r = ovisk::testing::wait_for_report(report_, [](const json& j) { return j.contains("pid"); }, 10s);
    return r ? r->value("pid", 0u) : 0u;
  }
  std::uint64_t generation() { return current_sidecar_generation(state()).value_or(0); }
  RuntimePhase phase() {
    std::lock_guard lock(state().runtime_lock);
    return state().runtime.phase;
  }

  void put_update(PendingUpdatePhase phase, std::uint64_t generation) {
    auto entry = std::make_unique<PendingUpdate>();
    entry->operation_id = platform::new_uuid_v4();
    entry->sidecar_generation = generation;
    entry->phase = phase;
    entry->update = UpdateRecord{"0.19.0", "n", {}, "https://localhost/update.nsis.zip", "x"};
    if (phase == PendingUpdatePhase::kDownloaded || phase == PendingUpdatePhase::kInstalling) {
      entry->artifact = std::make_shared<const UpdateArchive>(UpdateArchive{'P', 'K', 3, 4, 0x80, 'z'});
    }
    std::lock_guard lock(state().pending_update_lock);
    state().pending_update = std::move(entry);
  }
  // "empty", or the entry's phase.
  std::string slot() {
    std::lock_guard lock(state().pending_update_lock);
    return state().pending_update ? std::string(pending_update_phase_name(state().pending_update->phase)) : "empty";
  }
  std::string marker_phase() {
    auto record = windows_update::read_update_marker(marker_);
    return record ? std::string(windows_update::phase_name(record->phase)) : "none";
  }
  std::size_t staging_dirs() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(windows_ / "updates", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  testing::Answer install(const std::string& origin) { return call("install_update", "{}", origin); }

  testing::EnvGuard env_;
  fs::path project_ = tmp_ / "project";
  fs::path report_ = tmp_ / "report.json";
  fs::path windows_, marker_;
  const std::string label_text{label("en", "update_recovery_failed")};
};

TEST_F(InstallUpdateTest, RefusalsLeaveTheEntryAndTheRuntimeAsTheyWere) {
  const std::string origin = start_runtime();
  const std::uint64_t running = generation();
  struct Case {
    const char* what;
    std::optional<PendingUpdatePhase> entry;
    std::uint64_t entry_generation;
    std::string caller;
    std::string error;
  };
  const Case cases[] = {
      {"no entry", std::nullopt, running, origin, label_text},
      {"only available", PendingUpdatePhase::kAvailable, running, origin, label_text},
      {"still downloading", PendingUpdatePhase::kDownloading, running, origin, label_text},
      {"already installing", PendingUpdatePhase::kInstalling, running, origin, label_text},
      {"another generation", PendingUpdatePhase::kDownloaded, running + 1, origin, label_text},
      {"the bootstrap page", PendingUpdatePhase::kDownloaded, running, testing::kBootstrapPage,
       "command caller does not match the healthy Desktop origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.entry) {
      put_update(*c.entry, c.entry_generation);
    } else {
      clear_pending_update(state());
    }
    const std::string before = slot();
    EXPECT_EQ(install(c.caller).error.value_or("(answered)"), c.error);
    EXPECT_EQ(slot(), before);
    EXPECT_EQ(phase(), RuntimePhase::kRunning);
    EXPECT_EQ(generation(), running);
  }
  EXPECT_TRUE(app_->dialogs().empty());
  EXPECT_FALSE(app_->exit_code);
  EXPECT_EQ(marker_phase(), "none");
}

// The user returns to the application in the close dialog: the download stays for a second try,
// which, with the work done, stops the runtime and hands over.
TEST_F(InstallUpdateTest, ReturningToTheAppKeepsTheDownloadForASecondTry) {
  const std::string origin = start_runtime({{"answers", {{"prepare-close", json::array({kBusy, kBusy})}}}});
  const std::uint32_t pid = sidecar_pid();
  put_update(PendingUpdatePhase::kDownloaded, generation());
  app_->answer_dialog = [](const DialogRequest&) -> DialogAnswer { return 2u; };  // return to the app
  EXPECT_EQ(install(origin).error.value_or("(answered)"), label_text);
  EXPECT_EQ(slot(), "downloaded");
  EXPECT_EQ(phase(), RuntimePhase::kRunning);
  EXPECT_FALSE(ovisk::testing::process_ends_within(pid, 200ms));
  EXPECT_EQ(staging_dirs(), 0u);

  app_->answer_dialog = [](const DialogRequest&) -> DialogAnswer { return 1u; };  // force quit
  EXPECT_EQ(install(origin).value.value_or("(failed)"), "null");
  EXPECT_EQ(app_->exit_code, 0);
  EXPECT_TRUE(ovisk::testing::process_ends_within(pid, 5s));
  EXPECT_EQ(marker_phase(), "helper_ready");
  EXPECT_EQ(phase(), RuntimePhase::kUpdating);
  // Until the process ends the entry stays "installing"; no clear touches it.
  EXPECT_EQ(slot(), "installing");
  const json received = ovisk::testing::read_report(report_)["received"];
  std::vector<json> reasons;
  for (const auto& m : received) {
    if (m.value("type", "") == "prepare-close") reasons.push_back(m["reason"]);
  }
  EXPECT_EQ(reasons, (std::vector<json>{"update", "update"}));
}

// The sidecar never confirms its stop: the run ends without a running sidecar, the operation is no
// longer current and the entry goes.
TEST_F(InstallUpdateTest, AFailedOrderlyStopRemovesTheEntry) {
  const std::string origin = start_runtime({{"answers", {{"shutdown", nullptr}}}});
  const std::uint32_t pid = sidecar_pid();
  put_update(PendingUpdatePhase::kDownloaded, generation());
  EXPECT_EQ(install(origin).error.value_or("(answered)"), label_text);
  EXPECT_EQ(slot(), "empty");
  EXPECT_EQ(phase(), RuntimePhase::kStopped);
  EXPECT_TRUE(ovisk::testing::process_ends_within(pid, 5s));
  EXPECT_FALSE(app_->exit_code);
  EXPECT_EQ(marker_phase(), "none");
}

// The helper refuses or dies before it acknowledges: with a saved project the runtime starts
// again and the main window returns to it, the slot is empty and the failed attempt's files go;
// without one the recovery page shows and the files stay for the next start. A staging that fails
// before its marker leaves the earlier failed attempt's marker, and the recovery removes that
// attempt.
TEST_F(InstallUpdateTest, AFailedHandoffPutsTheHostBackIntoService) {
  struct Case {
    const char* helper_mode;
    bool saved_project;
    bool shipped_helper_matches;
  };
  const Case cases[] = {{"exit", true, true}, {"fail", true, true}, {"exit", false, true}, {"exit", true, false}};
  const HelperBuildIdentity shipped = *app_->helper_identity;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.helper_mode) + (c.saved_project ? ", project saved" : ", no project") +
                 (c.shipped_helper_matches ? "" : ", another build's helper"));
    env_.set("OVISK_STAND_IN_UPDATER_MODE", c.helper_mode);
    app_->helper_identity = shipped;
    if (!c.shipped_helper_matches) app_->helper_identity->sha256 = std::string(64, '0');
    set_project(c.saved_project ? std::optional<fs::path>(project_) : std::nullopt);
    const std::string origin = start_runtime();
    const std::uint32_t first = sidecar_pid();
    const std::uint64_t first_generation = generation();
    put_update(PendingUpdatePhase::kDownloaded, first_generation);

    EXPECT_EQ(install(origin).error.value_or("(answered)"), label_text);
    EXPECT_EQ(slot(), "empty");
    EXPECT_FALSE(app_->exit_code);
    EXPECT_TRUE(ovisk::testing::process_ends_within(first, 5s));
    const std::string last_page = app_->navigations().back();
    if (c.saved_project) {
      EXPECT_EQ(phase(), RuntimePhase::kRunning);
      EXPECT_GT(generation(), first_generation);
      std::string origin_now;
      {
        std::lock_guard lock(state().runtime_lock);
        origin_now = state().runtime.origin.value_or("");
      }
      EXPECT_EQ(last_page, origin_now);
      EXPECT_EQ(marker_phase(), "none");
      EXPECT_EQ(staging_dirs(), 0u);
      ASSERT_TRUE(force_stop_sidecar(app_));
    } else {
      EXPECT_EQ(phase(), RuntimePhase::kUpdating);
      EXPECT_NE(last_page.find("mode=recovery"), std::string::npos) << last_page;
      EXPECT_EQ(marker_phase(), "failed");
      EXPECT_EQ(staging_dirs(), 1u);
    }
  }
}

}  // namespace
}  // namespace ovisk::host
