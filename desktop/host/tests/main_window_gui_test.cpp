// The main window in the real web view: the bootstrap page with its global in the UI language, and
// the grants as pages meet them: the bootstrap page, an iframe inside it, and a page on an origin
// that no grant names.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "app/main_window.h"
#include "app/startup.h"
#include "context/application_context.h"
#include "ovisk/shell/testing/gui.h"
#include "ovisk/shell/testing/x11.h"
#include "state/app_state.h"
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

// The system's default handler of web addresses, for the whole test program: a recorder that
// appends the URLs it is given, one a line, to a file. GLib reads the XDG folders once per process,
// so they are set before the first window and never change.
class Recorder {
 public:
  static Recorder& get() {
    static Recorder recorder;
    return recorder;
  }
  void clear() { std::ofstream(opened_, std::ios::trunc); }
  std::string opened() const { return platform::read_file(opened_).value_or(""); }

 private:
  Recorder() {
    fs::create_directories(tmp_ / "data/applications");
    fs::create_directories(tmp_ / "config");
    fs::path script = tmp_ / "record.sh";
    write(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    write(tmp_ / "data/applications/ovisk-test-recorder.desktop",
          "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
              " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write(tmp_ / "config/mimeapps.list",
          "[Default Applications]\nx-scheme-handler/http=ovisk-test-recorder.desktop\n"
          "x-scheme-handler/https=ovisk-test-recorder.desktop\n");
    platform::set_env("XDG_CONFIG_HOME", (tmp_ / "config").string());
    platform::set_env("XDG_DATA_DIRS", (tmp_ / "data").string() + ":/usr/local/share:/usr/share");
  }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  testing::TempDir tmp_;
  fs::path opened_ = tmp_ / "opened.txt";
};

// A profile of our own for one start of the host; `opened()` is what it handed the system's
// default handler.
class Profile {
 public:
  Profile() {
    Recorder::get().clear();
    env_.set("HOME", (tmp_ / "home").string());
    env_.set("XDG_DATA_HOME", (tmp_ / "data").string());
    env_.set("OVISK_CONFIG_DIR", std::nullopt);
    // No settings file: the language comes from the environment.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env_.set(name, std::nullopt);
    env_.set("LANG", "ja_JP.UTF-8");
    fs::create_directories(tmp_ / "home");
  }
  std::string opened() const { return Recorder::get().opened(); }

 private:
  testing::TempDir tmp_;
  testing::EnvGuard env_;
};

// The host as `run` builds it, with a command handler that records the calls and answers null.
Result<shell::App> build_host(std::vector<std::string>& handled) {
  static auto shared = [] {
    auto context = build_application_context(bootstrap_assets());
    return std::make_shared<const ApplicationContext>(std::move(*context));
  }();
  auto app = shell::Builder()
                 .opener()
                 .setup(setup_app)
                 .command_handler([&handled](shell::App&, shell::Invocation call) {
                   handled.push_back(call.command);
                   call.responder.resolve("null");
                 })
                 .build(shell::ShellContext{shared->config.identifier, shared->assets, shared->grants, {}});
  if (app) app->manage(shared);
  return app;
}

void set_healthy_origin(shell::App& app, const std::string& origin) {
  auto state = app.state<AppState>();
  std::lock_guard lock(state->runtime_lock);
  state->runtime.origin = origin;
}

nlohmann::json parse(const Result<std::string>& r) {
  if (!r) return nlohmann::json{{"script error", r.error().message()}};
  return nlohmann::json::parse(*r);
}

TEST(MainWindowGui, BootstrapPageAndGrantsInTheRealWebView) {
  shell::testing::Watchdog watchdog(std::chrono::seconds(120));
  Profile profile;
  std::vector<std::string> handled;
  auto app = build_host(handled);
  ASSERT_TRUE(app) << app.error().message();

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

    // An iframe, even one on the loopback origin, gets no bridge and cannot reach its parent's. It
    // loads without the navigation guard: no healthy origin is recorded.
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
    set_healthy_origin(app, elsewhere + "/");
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

// A page of another origin in the runtime's page tells its parent what it has and can reach.
const char* kThirdPartyFrame = R"HTML(<!doctype html><script>
  const out = {origin: location.origin, bridge: typeof window.__OVISK__,
               handler: typeof (window.webkit && webkit.messageHandlers && webkit.messageHandlers.ovisk)};
  try { parent.__OVISK__.invoke('check_update', {}); out.parent = 'reached'; } catch (e) { out.parent = e.name; }
  parent.postMessage(out, '*');
</script>)HTML";

TEST(MainWindowGui, TheRuntimePageKeepsItsFramesAndTheBridgeToItself) {
  shell::testing::Watchdog watchdog(std::chrono::seconds(120));
  Profile profile;
  std::vector<std::string> handled;
  auto app = build_host(handled);
  ASSERT_TRUE(app) << app.error().message();
  shell::testing::HttpServer server(std::map<std::string, std::string>{
      {"/runtime.html", "<!doctype html><title>runtime</title>"}, {"/third.html", kThirdPartyFrame}});
  std::string loopback = "http://127.0.0.1:" + std::to_string(server.port());
  std::string elsewhere = "http://localhost:" + std::to_string(server.port());

  int code = app->run([&](shell::App& app, shell::RunEvent& event) {
    handle_run_event(app, event);
    if (event.kind != shell::RunEvent::Kind::kReady) return;
    auto window = app.get_window(kMainWindowLabel);
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_for_page(*window, "ovisk://localhost/index.html"));
    set_healthy_origin(app, loopback + "/");
    ASSERT_TRUE(window->navigate(loopback + "/runtime.html"));
    ASSERT_TRUE(wait_for_page(*window, loopback + "/runtime.html"));
    handled.clear();

    // A frame of another origin loads, opens nothing and reaches nothing.
    auto frame = parse(run_script(*window, "const f = document.createElement('iframe');"
                                           " const got = new Promise(r => addEventListener('message', e => r(e.data)));"
                                           " f.src = '" + elsewhere + "/third.html'; document.body.appendChild(f);"
                                           " return await got;"));
    EXPECT_EQ(frame, nlohmann::json::parse(R"({"origin":")" + elsewhere +
                                           R"(","bridge":"undefined","handler":"undefined","parent":"SecurityError"})"));

    // A pop-up showing a page of another origin than its opener's has no bridge to call with.
    auto popup = run_script(*window, "const w = window.open('about:blank', '', 'width=420,height=160');"
                                     " w.location = 'ovisk://localhost/index.html'; return !!w;");
    EXPECT_TRUE(popup && *popup == "true") << popup.value_or(popup.error().message());
    wait_until([] { return false; }, std::chrono::seconds(2));
    EXPECT_EQ(handled, std::vector<std::string>{});
    EXPECT_EQ(profile.opened(), "");

    // The page itself still calls with its grants.
    auto answers = parse(run_script(*window, R"JS(
      const out = {};
      for (const c of ['check_update', 'complete_bootstrap_check']) {
        try { await window.__OVISK__.invoke(c, {}); out[c] = 'ok'; } catch (e) { out[c] = e; }
      }
      return out;)JS"));
    EXPECT_EQ(answers, nlohmann::json::parse(
                           R"({"check_update":"ok","complete_bootstrap_check":"Command complete_bootstrap_check not allowed by ACL"})"));
    EXPECT_EQ(handled, std::vector<std::string>{"check_update"});

    // A top-level navigation to another site goes to the system browser; the page stays.
    ASSERT_TRUE(run_script(*window, "location.href = '" + elsewhere + "/next.html?a=1'; return 1;"));
    EXPECT_TRUE(wait_until([&] { return !profile.opened().empty(); }));
    EXPECT_EQ(profile.opened(), elsewhere + "/next.html?a=1\n");
    wait_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(window->url(), loopback + "/runtime.html");
    auto still = run_script(*window, "return location.href;");
    EXPECT_EQ(still.value_or(""), "\"" + loopback + "/runtime.html\"");
    app.quit_now();
  });
  EXPECT_EQ(code, 0);
}

// The web view's own size as the page sees it.
shell::PhysicalSize page_size(shell::Window& window) {
  auto size = parse(run_script(window, "return [innerWidth, innerHeight];"));
  if (!size.is_array()) return {};
  return {size[0].get<std::uint32_t>(), size[1].get<std::uint32_t>()};
}

TEST(MainWindowGui, TheClientAreaIsTheWebViewAndComesBackAsSaved) {
  shell::testing::Watchdog watchdog(std::chrono::seconds(120));
  Profile profile;
  std::vector<std::string> handled;
  shell::testing::X11Display x11;
  ASSERT_TRUE(x11.ok());
  fs::path state_file;
  const shell::PhysicalSize resized{1000, 700};

  // A first start opens at the default size, under the menu bar; the user resizes and closes it.
  {
    auto app = build_host(handled);
    ASSERT_TRUE(app) << app.error().message();
    int code = app->run([&](shell::App& app, shell::RunEvent& event) {
      handle_run_event(app, event);
      if (event.kind != shell::RunEvent::Kind::kReady) return;
      state_file = app.state<AppState>()->dirs.windows / kHostStateFileName;
      auto window = app.get_window(kMainWindowLabel);
      ASSERT_TRUE(window);
      ASSERT_TRUE(wait_for_page(*window, "ovisk://localhost/index.html"));
      EXPECT_EQ(page_size(*window), (shell::PhysicalSize{1180, 780}));
      EXPECT_EQ(window->inner_size().value_or(shell::PhysicalSize{}), (shell::PhysicalSize{1180, 780}));
      auto x = x11.find_window("ovisk", std::chrono::seconds(10));
      ASSERT_TRUE(x);
      auto outer = x11.geometry(*x);
      ASSERT_TRUE(outer);
      EXPECT_GT(outer->height, 780u) << "the menu bar comes on top of the client area";
      x11.move_resize(*x, outer->x, outer->y, resized.width, outer->height - 780 + resized.height);
      EXPECT_TRUE(wait_until([&] { return page_size(*window) == resized; }))
          << page_size(*window).width << "x" << page_size(*window).height;
      EXPECT_EQ(window->inner_size().value_or(shell::PhysicalSize{}), resized);
      x11.close(*x);
    });
    EXPECT_EQ(code, 0);
  }
  auto text = platform::read_file(state_file);
  ASSERT_TRUE(text) << text.error().message();
  auto saved = parse_host_state(*text);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(saved->window_state && saved->window_state->physical_size);
  EXPECT_EQ(saved->window_state->physical_size->width, resized.width);
  EXPECT_EQ(saved->window_state->physical_size->height, resized.height);

  // The next start restores it.
  {
    auto app = build_host(handled);
    ASSERT_TRUE(app) << app.error().message();
    int code = app->run([&](shell::App& app, shell::RunEvent& event) {
      handle_run_event(app, event);
      if (event.kind != shell::RunEvent::Kind::kReady) return;
      auto window = app.get_window(kMainWindowLabel);
      ASSERT_TRUE(window);
      ASSERT_TRUE(wait_for_page(*window, "ovisk://localhost/index.html"));
      EXPECT_EQ(page_size(*window), resized);
      EXPECT_EQ(window->inner_size().value_or(shell::PhysicalSize{}), resized);
      app.quit_now();
    });
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
}  // namespace ovisk::host
