// The host program as a user meets it, on an Xvfb display with a window manager: it starts, shows
// its window, hands a second start to the first, exits with code 0 when its window is closed, and
// opens the next time where it was left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "ovisk/host/app_config.h"
#include "ovisk/platform/files.h"
#include "ovisk/shell/testing/x11.h"
#include "ovisk/testing/stand_in.h"
#include "sidecar/launch_env.h"
#include "spawned_child.h"
#include "state/host_state.h"
#include "state/labels.h"
#include "test_support.h"

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;
using shell::testing::X11Display;
using testing::Child;


class HostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "home/.ovisk");
    fs::create_directories(tmp_ / "run");
    fs::permissions(tmp_ / "run", fs::perms::owner_all);
    // A new user's settings: German texts.
    std::ofstream(tmp_ / "home/.ovisk/settings.yml") << "ui:\n  language: de\n";
    env_ = {"HOME=" + (tmp_ / "home").string(), "XDG_DATA_HOME=" + (tmp_ / "data").string(),
            "XDG_RUNTIME_DIR=" + (tmp_ / "run").string(), "XDG_CONFIG_HOME=" + (tmp_ / "config").string(),
            "NO_AT_BRIDGE=1"};
    // Xvfb has no window manager of its own: moving, iconifying and focus need one.
    wm_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, env_);
    ASSERT_TRUE(x_.ok()) << "no display";
    std::this_thread::sleep_for(500ms);
  }

  std::unique_ptr<Child> start_host() {
    return std::make_unique<Child>(std::vector<std::string>{OVISK_DESKTOP_EXE}, env_);
  }

  fs::path host_state_file() const {
    return tmp_ / "data" / std::string(config::kIdentifier) / "windows/host-state.json";
  }

  // A user who chose a project before, and the stand-in runtime with this script (its report
  // added); gives the report's path.
  fs::path with_project_and_runtime(nlohmann::json script) {
    fs::create_directories(tmp_ / "project");
    fs::create_directories(host_state_file().parent_path());
    std::ofstream(host_state_file()) << nlohmann::json{{"desktopInstallId", derive_install_id(config::kIdentifier)},
                                                       {"recentProject", (tmp_ / "project").string()}}
                                            .dump();
    const fs::path report = tmp_ / "report.json";
    script["report"] = report.string();
    ovisk::testing::write_script(tmp_ / "script.json", script);
    env_.push_back("OVISK_DESKTOP_SIDECAR=" + ovisk::testing::stand_in_sidecar_path().string());
    env_.push_back("OVISK_STAND_IN_SCRIPT=" + (tmp_ / "script.json").string());
    return report;
  }

  testing::TempDir tmp_;
  std::vector<std::string> env_;
  std::unique_ptr<Child> wm_;
  X11Display x_;
};

TEST_F(HostProgram, StartsOnceClosesWithCodeZeroAndReopensWhereItWasLeft) {
  auto host = start_host();
  ASSERT_TRUE(host->started());
  auto window = x_.find_window("ovisk", 30s);
  ASSERT_TRUE(window) << "the main window did not appear";
  // The bootstrap page paints its dark default theme over the light window background.
  bool painted = false;
  for (int i = 0; i < 200 && !painted; ++i, std::this_thread::sleep_for(100ms)) {
    auto g = x_.geometry(*window);
    auto p = g ? x_.pixel(g->x + 20, g->y + static_cast<int>(g->height) / 2) : std::nullopt;
    auto near_graphite = [](unsigned long c) { return c >= 0x10 && c <= 0x28; };  // #1a1a1a
    painted = p && near_graphite((*p >> 16) & 0xff) && near_graphite((*p >> 8) & 0xff) && near_graphite(*p & 0xff);
  }
  EXPECT_TRUE(painted) << "the bootstrap page did not paint";
  fs::path shot = fs::path(OVISK_TEST_OUTPUT_DIR) / "host-window.png";
  fs::create_directories(shot.parent_path());
  ASSERT_TRUE(x_.screenshot(shot.string()));
  std::printf("screenshot of the main window: %s\n", shot.c_str());

  // A second start focuses the first and ends without a window of its own.
  x_.iconify(*window);
  for (int i = 0; i < 100 && !x_.is_iconic(*window); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(x_.is_iconic(*window));
  auto second = start_host();
  EXPECT_EQ(second->wait(20s), 0);
  bool restored = false;
  for (int i = 0; i < 100 && !restored; ++i, std::this_thread::sleep_for(50ms)) {
    restored = x_.is_viewable(*window) && !x_.is_iconic(*window) && x_.is_active(*window);
  }
  EXPECT_TRUE(restored) << "the first window was not restored and focused";
  EXPECT_EQ(x_.count_windows("ovisk"), 1);
  EXPECT_FALSE(host->wait(0ms)) << "the first instance ended";

  // Move and resize as a user would; the host follows the window's geometry.
  x_.move_resize(*window, 150, 40, 1000, 700);  // fits the 1280 x 800 screen
  ASSERT_TRUE(std::invoke([&] {
    for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(50ms)) {
      auto g = x_.geometry(*window);
      if (g && g->width == 1000 && g->height == 700) return true;
    }
    return false;
  }));
  std::this_thread::sleep_for(300ms);
  auto before = x_.geometry(*window);

  // Closing the window ends the application with code 0 and saves the geometry.
  x_.close(*window);
  EXPECT_EQ(host->wait(20s), 0);
  auto saved = platform::read_file(host_state_file());
  ASSERT_TRUE(saved);
  auto state = parse_host_state(*saved);
  ASSERT_TRUE(state) << *saved;
  ASSERT_TRUE(state->window_state) << *saved;
  ASSERT_TRUE(state->window_state->physical_size);
  // The client area is the web view: the menu bar is in the window but not in the saved size.
  EXPECT_EQ(state->window_state->physical_size->width, 1000u);
  EXPECT_LT(state->window_state->physical_size->height, 700u);
  EXPECT_GT(state->window_state->physical_size->height, 600u);
  EXPECT_FALSE(state->window_state->maximized);

  // The next start opens the window where and as large as it was.
  auto again = start_host();
  auto reopened = x_.find_window("ovisk", 30s);
  ASSERT_TRUE(reopened);
  std::this_thread::sleep_for(1s);
  auto after = x_.geometry(*reopened);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->width, before->width);
  EXPECT_EQ(after->height, before->height);
  EXPECT_EQ(after->x, before->x);
  EXPECT_EQ(after->y, before->y);
  x_.close(*reopened);
  EXPECT_EQ(again->wait(20s), 0);
}

}  // namespace
}  // namespace ovisk::host

namespace ovisk::host {
namespace {

TEST_F(HostProgram, FailedSetupEndsWithCode101AndNoWindow) {
  // The product-family folder cannot be created under a file.
  std::ofstream(tmp_ / "blocked") << "a file";
  env_.push_back("XDG_DATA_HOME=" + (tmp_ / "blocked").string());
  std::erase_if(env_, [&](const std::string& e) { return e.starts_with("XDG_DATA_HOME=" + (tmp_ / "data").string()); });
  auto host = start_host();
  EXPECT_EQ(host->wait(30s), 101);
  EXPECT_EQ(x_.count_windows("ovisk"), 0);
}

}  // namespace
}  // namespace ovisk::host

namespace ovisk::host {
namespace {

// A user who chose a project before: the window goes from the bootstrap page to the runtime's
// page, whose command reaches the host, and closing the window stops the runtime.
TEST_F(HostProgram, ASavedProjectOpensTheRuntimesPageAndClosingTheWindowStopsIt) {
  const fs::path report = with_project_and_runtime({{"http", nlohmann::json::object()}});

  auto host = start_host();
  ASSERT_TRUE(host->started());
  auto window = x_.find_window("ovisk", 30s);
  ASSERT_TRUE(window) << "the main window did not appear";
  auto seen = ovisk::testing::wait_for_report(report, [](const nlohmann::json& r) { return r.contains("pageCalls"); }, 30s);
  ASSERT_TRUE(seen) << "the runtime's page did not call the host";
  // The command ran: the release feed cannot be reached from the test, so the update fails with
  // its label in the user's language.
  EXPECT_EQ((*seen)["pageCalls"][0]["error"], std::string(label("de", "update_recovery_failed")));
  const std::uint32_t pid = (*seen)["pid"].get<std::uint32_t>();

  x_.close(*window);
  EXPECT_EQ(host->wait(30s), 0);
  EXPECT_TRUE(ovisk::testing::process_ends_within(pid, 5s));
  const nlohmann::json received = ovisk::testing::read_report(report)["received"];
  ASSERT_EQ(received.size(), 2u) << received.dump();
  EXPECT_EQ(received[0]["type"], "prepare-close");
  EXPECT_EQ(received[1]["type"], "shutdown");
}

// A runtime that sends unasked-for 1 MiB messages without end is ended, and closing the window
// then quits at once.
TEST_F(HostProgram, ARuntimeFloodingItsPipeIsEndedAndTheWindowStillCloses) {
  const fs::path report = with_project_and_runtime(
      {{"http", nlohmann::json::object()},
       {"steps", {{{"do", "connect"}}, {{"do", "ready"}}, {{"do", "flood"}, {"bytes", 1 << 20}}}}});

  auto host = start_host();
  ASSERT_TRUE(host->started());
  auto window = x_.find_window("ovisk", 30s);
  ASSERT_TRUE(window) << "the main window did not appear";
  // The runtime that was ready (an earlier one may have found its port taken).
  auto seen = ovisk::testing::wait_for_report(report, [](const nlohmann::json& r) { return r.contains("flooding"); }, 30s);
  ASSERT_TRUE(seen) << "the runtime did not start";
  EXPECT_TRUE(ovisk::testing::process_ends_within((*seen)["pid"].get<std::uint32_t>(), 30s));

  x_.close(*window);
  EXPECT_EQ(host->wait(30s), 0);
}

}  // namespace
}  // namespace ovisk::host
