// The commands in the real window with the stand-in sidecar: a new user chooses the project in the
// real GTK folder chooser and the next start uses it; the runtime's page changes the project and
// meets a save that fails; the secret-reveal dialog shows the field's name as it is, one dialog at
// a time; quitting from the bootstrap page ends the host after the close flow.
#include <gtest/gtest.h>

#include <set>

#include "../host_gui_fixture.h"
#include "ovisk/platform/paths.h"
#include "sidecar/lifecycle.h"
#include "state/labels.h"

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using shell::testing::run_script;
using shell::testing::wait_for_page;
using shell::testing::wait_until;
using testing::kLoopbackPagePrefix;

class CommandsGui : public testing::HostGui {
 protected:
  // The chooser's titles as shown, and what it is answered, one entry per opening.
  void script_chooser(std::vector<shell::ScriptedFolderAnswer> answers) {
    folder_hook = [this, answers](const shell::FolderDialog& shown) {
      std::lock_guard lock(chooser_lock_);
      chooser_titles_.push_back(shown.title);
      return std::optional(answers.at(std::min(chooser_titles_.size(), answers.size()) - 1));
    };
  }
  std::vector<std::string> chooser_titles() {
    std::lock_guard lock(chooser_lock_);
    return chooser_titles_;
  }
  static std::string title_text(shell::Window& window) {
    auto t = run_script(window, "return document.getElementById('title').textContent;");
    return t ? json::parse(*t).get<std::string>() : "";
  }
  static bool clicks(shell::Window& window, const std::string& id) {
    return run_script(window, "document.getElementById('" + id + "').click(); return true;").has_value();
  }
  fs::path canonical(const fs::path& p) { return *platform::canonicalize(p); }

  std::mutex chooser_lock_;
  std::vector<std::string> chooser_titles_;
};

TEST_F(CommandsGui, ANewUserChoosesTheProjectInTheChooserAndTheNextStartUsesIt) {
  shell::testing::Watchdog watchdog(180s);
  // No state yet: the first start goes through the candidates, and the second reuses its port.
  const auto held = hold_shared_port();
  script_chooser({{std::nullopt, 300ms}, {project_, 300ms}});
  std::uint32_t pid = 0;
  int code = run([&](shell::App& app, shell::Window& window, AppState& state) {
    ASSERT_TRUE(wait_until([&] { return title_text(window) == "Choose a project"; }));
    // Cancelling leaves the page as it was, ready to ask again.
    ASSERT_TRUE(clicks(window, "project"));
    ASSERT_TRUE(wait_until([&] { return status_text(window) == "Select a project to continue."; }));
    auto enabled = run_script(window, "return !document.getElementById('project').disabled;");
    EXPECT_EQ(enabled.value_or(""), "true");
    EXPECT_TRUE(window.url().starts_with("ovisk://localhost/index.html"));
    EXPECT_FALSE(saved_state().recent_project);
    // The folder chosen in the chooser starts the runtime and the window shows its page.
    ASSERT_TRUE(clicks(window, "project"));
    ASSERT_TRUE(shows_runtime(window)) << window.url();
    {
      std::lock_guard lock(state.runtime_lock);
      EXPECT_EQ(state.runtime.phase, RuntimePhase::kRunning);
    }
    EXPECT_EQ(saved_state().recent_project, canonical(project_));
    pid = sidecar_pid();
    begin_shutdown(app);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ovisk::testing::process_ends_within(pid, 5s));
  EXPECT_EQ(chooser_titles(), (std::vector<std::string>(2, std::string(label("en", "select_project")))));

  // The next start runs the runtime for that project without asking.
  std::filesystem::remove(report_);
  code = run([&](shell::App& app, shell::Window& window, AppState&) {
    ASSERT_TRUE(shows_runtime(window)) << window.url();
    const json args = report()["args"];
    auto cwd = std::find(args.begin(), args.end(), "--default-project-cwd");
    ASSERT_NE(cwd, args.end());
    EXPECT_EQ(*(cwd + 1), platform::path_text(canonical(project_)));
    begin_shutdown(app);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(chooser_titles().size(), 2u);
}

TEST_F(CommandsGui, TheRuntimesPageChangesTheProjectAndASaveThatFailsEndsInRecovery) {
  shell::testing::Watchdog watchdog(180s);
  save_host_state(own_port());
  const fs::path other = tmp_ / "other project";
  const fs::path third = tmp_ / "third project";
  fs::create_directories(other);
  fs::create_directories(third);
  script_chooser({{other, 300ms}, {third, 300ms}});
  int code = run([&](shell::App& app, shell::Window& window, AppState& state) {
    ASSERT_TRUE(shows_runtime(window)) << window.url();
    const std::uint32_t pid = sidecar_pid();
    // The sidecar gets the choice and echoes it; only then is it saved. The page stays.
    const json chosen = invoke(window, "select_project_directory");
    EXPECT_EQ(chosen, (json{{"value", {{"path", platform::path_text(canonical(other))}}}}));
    EXPECT_EQ(saved_state().recent_project, canonical(other));
    EXPECT_TRUE(window.url().starts_with(kLoopbackPagePrefix));
    std::vector<std::string> sent;
    const json got = report();
    for (const auto& m : got["received"]) {
      if (m["type"] == "set-default-project") sent.push_back(m["path"]);
    }
    EXPECT_EQ(sent, std::vector<std::string>{platform::path_text(canonical(other))});

    // "host-state.json" becomes a folder: the next choice cannot be saved.
    const fs::path file = windows_dir() / "host-state.json";
    fs::remove(file);
    fs::create_directories(file / "blocked");
    const std::string failed(label("en", "project_persist_failed"));
    // The recovery page replaces the page that asked, so its answer reaches it only when it comes
    // before the new page does; when it comes, it is that error.
    const std::string recovery = "ovisk://localhost/index.html?mode=recovery";
    ASSERT_TRUE(run_script(window,
                           "window.__OVISK__.invoke('select_project_directory', {}).then("
                           "v => { window.answered = {value: v}; }, e => { window.answered = {error: e}; });"
                           "return true;"));
    json answered;
    ASSERT_TRUE(wait_until([&] {
      if (window.url().starts_with(recovery)) return true;
      auto a = run_script(window, "return window.answered ?? null;", 2s);
      if (a && *a != "null") answered = json::parse(*a);
      return !answered.is_null();
    }, 20s));
    if (!answered.is_null()) {
      EXPECT_EQ(answered, (json{{"error", failed}}));
    }
    ASSERT_TRUE(wait_for_page(window, recovery, 20s)) << window.url();
    ASSERT_TRUE(wait_until([&] { return status_text(window) == failed; }));
    EXPECT_TRUE(ovisk::testing::process_ends_within(pid, 5s));
    {
      std::lock_guard lock(state.runtime_lock);
      EXPECT_EQ(state.runtime.phase, RuntimePhase::kStopped);
      EXPECT_FALSE(state.runtime.origin);
    }
    {
      std::lock_guard lock(state.host_state_lock);
      EXPECT_EQ(state.host_state.recent_project, canonical(other));
    }
    std::filesystem::remove_all(file);
    begin_shutdown(app);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(CommandsGui, TheSecretRevealDialogNamesTheFieldAsItIsOneAtATime) {
  shell::testing::Watchdog watchdog(120s);
  save_host_state(own_port());
  const std::string markup = "<b>API</b> %s %n key";
  const std::string markup_message = "Show the value of " + markup + "?";
  int code = run([&](shell::App& app, shell::Window& window, AppState&) {
    ASSERT_TRUE(shows_runtime(window)) << window.url();
    // The user confirms the first dialog after a while, and cancels the one for Token.
    app.set_dialog_hook([&](const shell::MessageDialog& shown) {
      std::lock_guard lock(dialogs_.lock);
      dialogs_.shown.push_back(shown);
      return std::optional(shown.message == markup_message ? shell::ScriptedDialogAnswer{0u, 3000ms}
                                                           : shell::ScriptedDialogAnswer{1u, 300ms});
    });
    // While the first is open, another field is refused without a dialog; a label with a NUL is
    // refused whole.
    auto answers = run_script(window, R"JS(
      const ask = (fieldLabel) => window.__OVISK__.invoke('confirm_secret_reveal', {kind: 'env', id: '1', fieldLabel})
        .then((v) => v, (e) => 'error: ' + e);
      const first = ask()JS" + json(markup).dump() + R"JS();
      await new Promise((resolve) => setTimeout(resolve, 1000));
      const meanwhile = await ask('Token');
      const cut = await ask('API\u0000key');
      return [await first, meanwhile, cut, await ask('Token')];
    )JS", 60s);
    ASSERT_TRUE(answers) << answers.error().message();
    EXPECT_EQ(json::parse(*answers), json::array({true, "error: a Desktop secret reveal confirmation is already active",
                                                  "error: secret field description is invalid", false}));
    begin_shutdown(app);
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(dialogs_.shown.size(), 2u);
  // What the dialogs showed: the label as written, neither markup nor a format; GTK's own OK and
  // Cancel.
  std::set<std::string> messages;
  for (const auto& shown : dialogs_.shown) {
    EXPECT_EQ(shown.title, label("en", "reveal_secret"));
    EXPECT_EQ(shown.buttons, (std::vector<std::string>{"_OK", "_Cancel"}));
    messages.insert(shown.message);
  }
  EXPECT_EQ(messages, (std::set<std::string>{markup_message, "Show the value of Token?"}));
}

TEST_F(CommandsGui, QuitFromTheBootstrapPageRunsTheCloseFlowOnceAndExitsWithCodeZero) {
  shell::testing::Watchdog watchdog(120s);
  save_host_state(own_port());
  std::uint32_t pid = 0;
  int code = run([&](shell::App&, shell::Window& window, AppState&) {
    ASSERT_TRUE(shows_runtime(window)) << window.url();
    pid = sidecar_pid();
    // The bootstrap page, shown over a running runtime, asks to quit twice.
    ASSERT_TRUE(window.navigate("ovisk://localhost/index.html?mode=stopping"));
    ASSERT_TRUE(wait_for_page(window, "ovisk://localhost/index.html"));
    auto quit = run_script(window, R"JS(
      const a = await window.__OVISK__.invoke('quit_app', {});
      const b = await window.__OVISK__.invoke('quit_app', {});
      return [a, b];
    )JS");
    ASSERT_TRUE(quit) << quit.error().message();
    EXPECT_EQ(*quit, "[null,null]");
    // The close flow stops the runtime; the exit it then asks for ends the loop once this returns.
    EXPECT_TRUE(wait_until([&] { return ovisk::testing::process_ends_within(pid, 0ms); }, 30s));
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ovisk::testing::process_ends_within(pid, 5s));
  const json got = report();
  std::vector<std::string> received;
  for (const auto& m : got["received"]) received.push_back(m.value("type", ""));
  EXPECT_EQ(received, (std::vector<std::string>{"prepare-close", "shutdown"}));
}

}  // namespace
}  // namespace ovisk::host
