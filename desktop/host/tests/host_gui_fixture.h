#pragma once

// The host in this process, in its real window under Xvfb, with the stand-in sidecar: a profile
// of its own, the stand-in's script and report, the host run with scripted dialogs, and a page's
// command calls. A test whose runtime starts more than once either saves this identity's own port
// with the project or holds 8766, every identity's first port, itself.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "app/main_window.h"
#include "app/shell_host_app.h"
#include "app/startup.h"
#include "context/application_context.h"
#include "ovisk/host/app_config.h"
#include "ovisk/platform/files.h"
#include "ovisk/shell/testing/gui.h"
#include "ovisk/testing/held_port.h"
#include "ovisk/testing/stand_in.h"
#include "sidecar/launch_env.h"
#include "state/app_state.h"
#include "test_support.h"

namespace ovisk::host::testing {

using namespace std::chrono_literals;
using nlohmann::json;
using shell::testing::run_script;
using shell::testing::wait_for_page;
using shell::testing::wait_until;

inline constexpr const char* kLoopbackPagePrefix = "http://127.0.0.1:";

struct DialogLog {
  std::mutex lock;
  std::vector<shell::MessageDialog> shown;
  std::size_t count() {
    std::lock_guard l(lock);
    return shown.size();
  }
};

// The host in this process with its real window and the stand-in sidecar, in a profile of its own.
class HostGui : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (tmp_ / "home").string());
    env_.set("XDG_DATA_HOME", (tmp_ / "data").string());
    env_.set("OVISK_CONFIG_DIR", std::nullopt);
    env_.set("LANGUAGE", "en");
    env_.set("OVISK_DESKTOP_SIDECAR", ovisk::testing::stand_in_sidecar_path().string());
    fs::create_directories(tmp_ / "home");
    fs::create_directories(project_);
    script(json::object());
  }

  // The stand-in's script; its loopback HTTP service is always on.
  void script(json extra) {
    extra["report"] = report_.string();
    if (!extra.contains("http")) extra["http"] = json::object();
    env_.set(ovisk::testing::kStandInScriptVariable,
             ovisk::testing::write_script(tmp_ / "script.json", extra).string());
  }

  // A user who has chosen a project before.
  void save_host_state(const std::string& more = "") {
    write_text(windows_dir() / "host-state.json",
                        "{\"desktopInstallId\": \"" + derive_install_id(config::kIdentifier) +
                            "\", \"recentProject\": " + json(project_.string()).dump() + more + "}");
  }

  // The fields that save this identity's own port as the last healthy one (for `save_host_state`).
  static std::string own_port() {
    return ", \"preferredLoopbackPort\": " + std::to_string(own_loopback_port()) +
           ", \"preferredLoopbackPortSource\": \"deterministic\"";
  }

  // Holds 8766 for the test, so that every start meets its refusal and goes on to this identity's
  // own ports. A holder that lets it go soon (a sidecar of another suite) is waited for.
  static std::unique_ptr<ovisk::testing::HeldPort> hold_shared_port() {
    return ovisk::testing::hold_port(loopback_port_candidates(derive_install_id(config::kIdentifier))[0], 20s);
  }

  fs::path windows_dir() const { return tmp_ / "data" / std::string(config::kIdentifier) / "windows"; }

  HostState saved_state() {
    auto text = platform::read_file(windows_dir() / "host-state.json");
    auto parsed = text ? parse_host_state(*text) : fail("no host state");
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : HostState{};
  }

  json report() { return ovisk::testing::read_report(report_); }
  std::uint32_t sidecar_pid() {
    auto r = ovisk::testing::wait_for_report(report_, [](const json& j) { return j.contains("pid"); }, 10s);
    return r ? r->value("pid", 0u) : 0u;
  }

  // Runs the host in this process; `body` runs on the main thread once the window is up.
  int run(const std::function<void(shell::App&, shell::Window&, AppState&)>& body,
          std::optional<std::vector<shell::ScriptedDialogAnswer>> answers = std::nullopt) {
    auto context = build_application_context(bootstrap_assets());
    EXPECT_TRUE(context);
    if (!context) return -1;
    auto shared = std::make_shared<const ApplicationContext>(std::move(*context));
    auto app = shell::Builder()
                   .opener()
                   .setup(setup_app)
                   .command_handler(dispatch_command_entry)
                   .build(shell::ShellContext{shared->config.identifier, shared->assets, shared->grants, {}});
    EXPECT_TRUE(app);
    if (!app) return -1;
    app->manage(shared);
    if (folder_hook) app->set_folder_dialog_hook(folder_hook);
    if (answers) {
      app->set_dialog_hook([this, answers = *answers](const shell::MessageDialog& dialog) {
        std::lock_guard lock(dialogs_.lock);
        dialogs_.shown.push_back(dialog);
        return std::optional<shell::ScriptedDialogAnswer>(answers.at(std::min(dialogs_.shown.size(), answers.size()) - 1));
      });
    }
    return app->run([&](shell::App& app, shell::RunEvent& event) {
      handle_run_event(app, event);
      if (event.kind != shell::RunEvent::Kind::kReady) return;
      auto window = app.get_window(kMainWindowLabel);
      auto state = app.state<AppState>();
      ASSERT_TRUE(window && state);
      body(app, *window, *state);
      // A failed check ends the run; a passing test ends it itself.
      if (HasFailure()) app.quit_now();
    });
  }

  static bool shows_runtime(shell::Window& window) { return wait_for_page(window, kLoopbackPagePrefix, 30s); }

  static std::string status_text(shell::Window& window) {
    auto t = run_script(window, "return document.getElementById('status').textContent;");
    return t ? json::parse(*t).get<std::string>() : "";
  }

  // Calls a command from the page; the answer, or {"error": text}.
  static json invoke(shell::Window& window, const std::string& command, const json& args = json::object()) {
    auto r = run_script(window, "try { return {value: await window.__OVISK__.invoke(" + json(command).dump() + ", " +
                                    args.dump() + ")}; } catch (e) { return {error: e}; }",
                        60s);
    return r ? json::parse(*r) : json{{"error", r.error().message()}};
  }

  // Answers the folder picker, when set before `run`.
  shell::FolderDialogHook folder_hook;

  TempDir tmp_;
  EnvGuard env_;
  fs::path project_ = tmp_ / "my project";
  fs::path report_ = tmp_ / "report.json";
  DialogLog dialogs_;
};

}  // namespace ovisk::host::testing
