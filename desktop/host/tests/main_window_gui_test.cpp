// The main window in the real web view: the bootstrap page with its global in the UI language, and
// the grants as pages meet them: the bootstrap page, an iframe inside it, and a page on an origin
// that no grant names.
#include <gtest/gtest.h>

#include <set>

#include "context/application_context.h"
#include "lib/app_state.h"
#include "lib/main_window.h"
#include "lib/startup.h"
#include "ovisk/shell/testing/gui.h"
#include "test_support.h"

namespace ovisk::host {
namespace {

using shell::testing::run_script;
using shell::testing::wait_for_page;
using shell::testing::wait_until;

const std::set<std::string> kLoopbackOnly = {"check_update",   "confirm_secret_reveal", "dismiss_update",
                                             "download_update", "install_update",       "open_external_url",
                                             "restart_sidecar"};

// Calls every own command from the page; answers "ok" or the error text, by command.
const char* kCallEveryCommand = R"JS(
  const commands = ['check_update', 'complete_bootstrap_check', 'confirm_secret_reveal', 'dismiss_update',
    'download_update', 'install_update', 'open_diagnostics_directory', 'open_external_url', 'quit_app',
    'restart_sidecar', 'retry_start_sidecar', 'select_project_directory'];
  const out = {};
  for (const c of commands) {
    try { await window.__OVISK__.invoke(c, {}); out[c] = 'ok'; } catch (e) { out[c] = e; }
  }
  return out;
)JS";

// A page on 127.0.0.1 (an origin with grants of its own) inside the bootstrap page tries to reach
// the host's commands through its parent and on its own, and tells its parent what happened.
const char* kFramePage = R"HTML(<!doctype html><script>
(async () => {
  const out = {bridge: typeof window.__OVISK__};
  try { await parent.__OVISK__.invoke('complete_bootstrap_check', {}); out.parent = 'reached'; }
  catch (e) { out.parent = 'blocked'; }
  out.handler = typeof (window.webkit && webkit.messageHandlers && webkit.messageHandlers.ovisk);
  try {
    parent.dispatchEvent(new CustomEvent('ovisk:call', {detail: JSON.stringify({id: 1, command: 'quit_app', args: {}})}));
    out.event = 'dispatched';
  } catch (e) { out.event = e.name; }
  parent.postMessage(out, '*');
})();
</script>)HTML";

nlohmann::json parse(const Result<std::string>& r) {
  if (!r) return nlohmann::json{{"script error", r.error().message()}};
  return nlohmann::json::parse(*r);
}

TEST(MainWindowGui, BootstrapPageAndGrantsInTheRealWebView) {
  shell::testing::Watchdog watchdog(std::chrono::seconds(120));
  testing::TempDir tmp;
  testing::EnvGuard env;
  env.set("HOME", (tmp / "home").string());
  env.set("XDG_DATA_HOME", (tmp / "data").string());
  env.set("OVISK_CONFIG_DIR", std::nullopt);
  // No settings file: the language comes from the environment.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env.set(name, std::nullopt);
  env.set("LANG", "ja_JP.UTF-8");
  fs::create_directories(tmp / "home");

  auto context = build_application_context(bootstrap_assets());
  ASSERT_TRUE(context);
  auto shared = std::make_shared<const ApplicationContext>(std::move(*context));
  std::vector<std::string> handled;
  auto app = shell::Builder()
                 .opener()
                 .setup(setup_app)
                 .command_handler([&](shell::App&, shell::Invocation call) {
                   handled.push_back(call.command);
                   call.responder.resolve("null");
                 })
                 .build(shell::ShellContext{shared->config.identifier, shared->assets, shared->grants, {}});
  ASSERT_TRUE(app) << app.error().message();
  app->manage(shared);

  shell::testing::HttpServer server(std::map<std::string, std::string>{
      {"/frame.html", kFramePage}, {"/page.html", "<!doctype html><title>elsewhere</title>"}});
  std::string loopback = "http://127.0.0.1:" + std::to_string(server.port());
  std::string elsewhere = "http://localhost:" + std::to_string(server.port());

  int code = app->run([&](shell::App& app, shell::RunEvent& event) {
    handle_run_event(app, event);
    if (event.kind != shell::RunEvent::Kind::kReady) return;
    auto state = app.state<AppState>();
    auto window = app.get_window(kMainWindowLabel);
    ASSERT_TRUE(window && state);
    ASSERT_TRUE(wait_for_page(*window, "ovisk://localhost/index.html"));

    // The page reads its global and shows its texts in Japanese; the page's own check reached the
    // handler, whose null answer means "choose a project".
    ASSERT_TRUE(wait_until([&] {
      auto t = run_script(*window, "return document.getElementById('title').textContent;");
      return t && *t == "\"プロジェクトを選択\"";
    }));
    auto page = parse(run_script(*window, "return {lang: document.documentElement.lang,"
                                          " global: window.__OVISK_BOOTSTRAP__};"));
    EXPECT_EQ(page["lang"], "ja");
    EXPECT_EQ(page["global"]["language"], "ja");
    EXPECT_EQ(page["global"]["theme"], "graphite");
    EXPECT_EQ(page["global"]["startupRecoveryError"], nullptr);
    EXPECT_EQ(page["global"]["bootstrapOperationId"], state->runtime.bootstrap_operation_id);
    EXPECT_EQ(handled, std::vector<std::string>{"complete_bootstrap_check"});

    // The bootstrap page may call its own commands; the loopback-only ones never reach the handler.
    handled.clear();
    auto answers = parse(run_script(*window, kCallEveryCommand));
    for (const auto& command : kOwnCommands) {
      std::string name(command);
      if (kLoopbackOnly.contains(name)) {
        EXPECT_EQ(answers[name], "Command " + name + " not allowed by ACL");
      } else {
        EXPECT_EQ(answers[name], "ok") << name;
      }
    }
    for (const auto& name : handled) EXPECT_FALSE(kLoopbackOnly.contains(name)) << name;
    EXPECT_EQ(handled.size(), 5u);

    // An iframe, even one on the loopback origin, gets no bridge and cannot reach its parent's.
    {
      std::lock_guard lock(state->runtime_lock);
      state->runtime.origin = loopback + "/";  // so that the navigation guard lets the frame load
    }
    handled.clear();
    auto frame = parse(run_script(*window, "const f = document.createElement('iframe');"
                                           " const got = new Promise(r => addEventListener('message', e => r(e.data)));"
                                           " f.src = '" + loopback + "/frame.html'; document.body.appendChild(f);"
                                           " return await got;"));
    EXPECT_EQ(frame["bridge"], "undefined");
    EXPECT_EQ(frame["parent"], "blocked");
    EXPECT_EQ(frame["handler"], "undefined");
    EXPECT_EQ(frame["event"], "SecurityError");
    EXPECT_TRUE(handled.empty());

    // A page on an origin that no grant names is refused every command.
    {
      std::lock_guard lock(state->runtime_lock);
      state->runtime.origin = elsewhere + "/";
    }
    ASSERT_TRUE(window->navigate(elsewhere + "/page.html"));
    ASSERT_TRUE(wait_for_page(*window, elsewhere));
    auto refused = parse(run_script(*window, kCallEveryCommand));
    for (const auto& command : kOwnCommands) {
      std::string name(command);
      EXPECT_EQ(refused[name], "Command " + name + " not allowed by ACL");
    }
    EXPECT_TRUE(handled.empty());
    app.quit_now();
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace ovisk::host
