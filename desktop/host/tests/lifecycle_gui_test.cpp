// The runtime's life in the real window, with the stand-in sidecar: the bootstrap page starts the
// runtime for the saved project, the sidecar's page reaches the host, a dead sidecar brings the
// recovery page, retries move on to other ports, and quitting asks before it stops active work.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "app/main_window.h"
#include "app/shell_host_app.h"
#include "app/startup.h"
#include "context/application_context.h"
#include "host_gui_fixture.h"
#include "ovisk/host/app_config.h"
#include "ovisk/shell/testing/gui.h"
#include "ovisk/testing/stand_in.h"
#include "sidecar/launch_env.h"
#include "sidecar/lifecycle.h"
#include "state/app_state.h"
#include "state/labels.h"
#include "test_support.h"

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using shell::testing::run_script;
using shell::testing::wait_for_page;
using shell::testing::wait_until;

constexpr const char* kLoopbackPrefix = "http://127.0.0.1:";

using ovisk::testing::HeldPort;
using ovisk::testing::port_is_free;

class LifecycleGui : public testing::HostGui {
 protected:
  // This identity's ports; the first, 8766, is held by the tests themselves.
  const std::array<std::uint16_t, 33> candidates_ = loopback_port_candidates(derive_install_id(config::kIdentifier));
  std::unique_ptr<HeldPort> shared_port_ = hold_shared_port();
};
using testing::DialogLog;

TEST_F(LifecycleGui, SavedProjectRunsTheRuntimeWhoseDeathBringsRecoveryWhileRetryAndRestartStartNewGenerations) {
  shell::testing::Watchdog watchdog(120s);
  save_host_state();
  std::uint32_t first_pid = 0, second_pid = 0, third_pid = 0;
  int code = run([&](shell::App& app, shell::Window& window, AppState& state) {
    // The bootstrap page starts the runtime and the window shows the sidecar's page.
    ASSERT_TRUE(shows_runtime(window)) << window.url();
    {
      std::lock_guard lock(state.runtime_lock);
      EXPECT_EQ(state.runtime.phase, RuntimePhase::kRunning);
      ASSERT_TRUE(state.runtime.origin);
      EXPECT_TRUE(window.url().starts_with(*state.runtime.origin));
    }
    // 8766 refused, then the identity's next port.
    HostState saved = saved_state();
    EXPECT_EQ(saved.next_sidecar_generation, 2u);
    EXPECT_EQ(saved.preferred_loopback_port_source, PreferredLoopbackPortSource::kDeterministic);
    // Its command passed the healthy-origin check and ran: the release feed cannot be reached
    // from the test, so the update fails with its label.
    ASSERT_TRUE(wait_until([&] { return report().contains("pageCalls"); }, 20s));
    EXPECT_EQ(report()["pageCalls"][0], (json{{"command", "check_update"}, {"ok", false},
                                              {"error", std::string(label("en", "update_recovery_failed"))}}));

    // The sidecar dies: the recovery page tells it.
    first_pid = sidecar_pid();
    ASSERT_NE(first_pid, 0u);
    ::kill(static_cast<pid_t>(first_pid), SIGKILL);
    ASSERT_TRUE(wait_for_page(window, "ovisk://localhost/index.html?mode=recovery", 20s)) << window.url();
    ASSERT_TRUE(wait_until([&] { return status_text(window) == label("en", "runtime_stopped"); }));
    {
      std::lock_guard lock(state.runtime_lock);
      EXPECT_EQ(state.runtime.phase, RuntimePhase::kExited);
      EXPECT_FALSE(state.runtime.origin);
    }

    // Retry starts a new generation on the saved port.
    std::filesystem::remove(report_);
    ASSERT_TRUE(run_script(window, "document.getElementById('retry').click(); return true;"));
    ASSERT_TRUE(shows_runtime(window)) << window.url();
    EXPECT_EQ(saved_state().next_sidecar_generation, 3u);
    EXPECT_EQ(saved_state().preferred_loopback_port, saved.preferred_loopback_port);
    second_pid = sidecar_pid();
    EXPECT_NE(second_pid, first_pid);
    EXPECT_TRUE(ovisk::testing::process_ends_within(first_pid, 5s));

    // The runtime's page asks for a restart: the close flow stops this sidecar and the window
    // comes back on the next one's page.
    ASSERT_TRUE(run_script(window, "window.__OVISK__.invoke('restart_sidecar', {}); return true;"));
    ASSERT_TRUE(wait_until([&] { return saved_state().next_sidecar_generation == 4; }, 30s));
    ASSERT_TRUE(wait_until([&] {
      const json r = report();
      return r.value("pid", 0u) != second_pid && r.contains("pageCalls");
    }, 30s)) << "the window did not show the restarted runtime's page";
    third_pid = sidecar_pid();
    EXPECT_TRUE(window.url().starts_with(kLoopbackPrefix));
    EXPECT_TRUE(ovisk::testing::process_ends_within(second_pid, 5s));

    // Quitting with no active work stops the sidecar in order and exits with code 0.
    begin_shutdown(app);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ovisk::testing::process_ends_within(third_pid, 5s));
  const json received = report()["received"];
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0], (json{{"reason", "quit"}, {"type", "prepare-close"}}));
  EXPECT_EQ(received[1], (json{{"force", true}, {"type", "shutdown"}}));
}

TEST_F(LifecycleGui, PortRefusalsMoveOnOrEndTheStartAsThePortPlanSays) {
  shell::testing::Watchdog watchdog(120s);
  const auto& candidates = candidates_;  // the first is held
  for (std::size_t i : {1u, 2u}) {
    ASSERT_TRUE(port_is_free(candidates[i])) << "port " << candidates[i] << ", which the test expects the starts to take, "
                                             << "is held by another program";
  }
  save_host_state();  // no saved port yet
  int code = run([&](shell::App& app, shell::Window& window, AppState&) {
    // The first candidate is refused; the next one is used and saved.
    ASSERT_TRUE(shows_runtime(window)) << window.url();
    EXPECT_EQ(window.url(), format_loopback_url(candidates[1]));
    HostState saved = saved_state();
    EXPECT_EQ(saved.preferred_loopback_port, candidates[1]);
    EXPECT_EQ(saved.preferred_loopback_port_source, PreferredLoopbackPortSource::kDeterministic);
    EXPECT_EQ(saved.next_sidecar_generation, 2u);

    // Another program takes the saved port while the runtime is down.
    const std::uint32_t pid = sidecar_pid();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(wait_for_page(window, "ovisk://localhost/index.html?mode=recovery", 20s));
    HeldPort second(candidates[1]);

    // A retry tries the saved port alone; the page recognises the refusal and offers another port.
    ASSERT_TRUE(run_script(window, "document.getElementById('retry').click(); return true;"));
    ASSERT_TRUE(wait_until([&] {
      auto hidden = run_script(window, "return document.getElementById('new-port').hidden;");
      return hidden && *hidden == "false";
    }));
    EXPECT_EQ(status_text(window), "The local port is in use. Use a new port or open diagnostics.");
    EXPECT_EQ(saved_state().next_sidecar_generation, 3u);
    const json refused = invoke(window, "retry_start_sidecar", {{"replaceOccupiedPort", false}});
    EXPECT_NE(refused.value("error", "").find("port_in_use"), std::string::npos) << refused.dump();

    // Another port: the other candidates in their order (the first is still taken).
    ASSERT_TRUE(run_script(window, "document.getElementById('new-port').click(); return true;"));
    ASSERT_TRUE(shows_runtime(window)) << window.url();
    EXPECT_EQ(window.url(), format_loopback_url(candidates[2]));
    EXPECT_EQ(saved_state().preferred_loopback_port, candidates[2]);
    EXPECT_EQ(saved_state().next_sidecar_generation, 6u);
    begin_shutdown(app);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(LifecycleGui, ASidecarThatFailsItsHealthCheckIsEnded) {
  shell::testing::Watchdog watchdog(120s);
  save_host_state();
  script({{"http", {{"health", 503}}}});
  std::uint32_t pid = 0;
  int code = run([&](shell::App& app, shell::Window& window, AppState& state) {
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(state.runtime_lock);
      return state.runtime.phase == RuntimePhase::kExited;
    }));
    pid = sidecar_pid();
    const json failed = invoke(window, "retry_start_sidecar");
    EXPECT_EQ(failed.value("error", ""), "Desktop sidecar failed its health check");
    // Two attempts each, 8766 and the next port: no other port is tried after a sidecar became ready.
    EXPECT_EQ(saved_state().next_sidecar_generation, 4u);
    EXPECT_FALSE(saved_state().preferred_loopback_port);
    EXPECT_TRUE(window.url().starts_with("ovisk://localhost/index.html"));
    begin_shutdown(app);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ovisk::testing::process_ends_within(pid, 5s));
}

// Quitting while the runtime reports active work: each choice of the dialog, through the real
// close flow and the real dialog.
TEST_F(LifecycleGui, QuittingWithActiveWorkAsksAndDoesWhatTheUserChose) {
  shell::testing::Watchdog watchdog(240s);
  save_host_state();
  const json busy = {{"type", "close-state"}, {"activeWorkCount", 1}};
  const json idle = {{"type", "close-state"}, {"activeWorkCount", 0}};
  struct Case {
    const char* choice;
    std::vector<shell::ScriptedDialogAnswer> answers;
    std::vector<std::string> requests;  // what the sidecar received, in order
    std::size_t dialogs;
  };
  const Case cases[] = {
      // Wait: the work finishes on the third look, then the orderly stop.
      {"wait", {{0u, 50ms}}, {"prepare-close", "close-status", "close-status", "close-status", "shutdown"}, 1},
      {"force quit", {{1u, 50ms}}, {"prepare-close"}, 1},
      // Return to the app (a restart and a quit), then quit again and force it.
      {"return to app", {{2u, 50ms}, {2u, 50ms}, {1u, 50ms}},
       {"prepare-close", "resume", "prepare-close", "resume", "prepare-close"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    std::filesystem::remove(report_);
    script({{"answers", {{"prepare-close", busy}, {"close-status", json::array({busy, busy, idle})}}}});
    {
      std::lock_guard lock(dialogs_.lock);
      dialogs_.shown.clear();
    }
    std::uint32_t pid = 0;
    int code = run(
        [&](shell::App& app, shell::Window& window, AppState& state) {
          ASSERT_TRUE(shows_runtime(window)) << window.url();
          pid = sidecar_pid();
          if (std::string(c.choice) == "return to app") {
            // The restart is not made; its answer is the label text and the runtime runs on.
            const json restart = invoke(window, "restart_sidecar");
            EXPECT_EQ(restart.value("error", ""), label("en", "runtime_restart_failed"));
            begin_shutdown(app);
            ASSERT_TRUE(wait_until([&] { return dialogs_.count() == 2 && !state.shutdown_started.load(); }));
            std::lock_guard lock(state.runtime_lock);
            EXPECT_EQ(state.runtime.phase, RuntimePhase::kRunning);
            EXPECT_TRUE(window.url().starts_with(kLoopbackPrefix));
          }
          begin_shutdown(app);
        },
        c.answers);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ovisk::testing::process_ends_within(pid, 5s));
    const json got = report();
    std::vector<std::string> received;
    for (const auto& m : got["received"]) received.push_back(m.value("type", ""));
    EXPECT_EQ(received, c.requests);
    ASSERT_EQ(dialogs_.shown.size(), c.dialogs);
    const auto& dialog = dialogs_.shown[0];
    EXPECT_EQ(dialog.title, label("en", "quit_title"));
    EXPECT_EQ(dialog.message, label("en", "active_work"));
    EXPECT_EQ(dialog.buttons, (std::vector<std::string>{std::string(label("en", "wait")),
                                                        std::string(label("en", "force_quit")),
                                                        std::string(label("en", "return_app"))}));
  }
}

}  // namespace
}  // namespace ovisk::host
