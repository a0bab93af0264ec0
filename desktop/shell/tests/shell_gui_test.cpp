#include <gtest/gtest.h>

#include <atomic>

#include "ovisk/shell/app.h"
#include "ovisk/shell/testing/gui.h"
#include "gtk_internal.h"
#include "single_instance.h"

namespace ovisk::shell {
AssetTable test_assets();
namespace {

using testing::run_script;
using testing::wait_for_page;
using testing::wait_until;

ShellContext test_context() {
  std::vector<CommandPermission> permissions = {{"allow-test", {"echo", "fail", "late", "drop"}, {}}};
  std::vector<Capability> capabilities = {{"local", true, {}, {"main"}, {}, {"allow-test"}}};
  return ShellContext{"org.example.ovisk.shell.gui.test", test_assets(),
                      *CommandAcl::resolve(permissions, capabilities), {}};
}

void handle_test_command(App& app, Invocation call) {
  if (call.command == "echo") {
    call.responder.resolve(call.args.to_nlohmann().dump());
  } else if (call.command == "fail") {
    call.responder.reject("nope");
  } else if (call.command == "late") {
    app.tasks().spawn_blocking([responder = call.responder]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      responder.resolve("\"from a worker\"");
    });
  }
  // "drop": the responder goes away unanswered.
}

WindowConfig main_window(std::string url) {
  WindowConfig config;
  config.label = "main";
  config.url = std::move(url);
  config.title = "test";
  config.initialization_script = "window.__TEST_GLOBAL__ = {\"language\":\"de\"};";
  config.on_navigation = [](const std::string&) { return true; };
  return config;
}

TEST(ShellGui, ServesAssetsInjectsScriptsAndBridgesCalls) {
  testing::Watchdog watchdog(std::chrono::seconds(60));
  testing::HttpServer server(std::map<std::string, std::string>{{"/slow", "<!doctype html><p>slow</p>"}});
  auto app = Builder().command_handler(handle_test_command).build(test_context());
  ASSERT_TRUE(app) << app.error().message();
  std::vector<std::string> failures;
  auto check = [&](bool ok, std::string what) {
    if (!ok) failures.push_back(std::move(what));
  };

  int code = app->run([&](App& app, RunEvent& event) {
    if (event.kind != RunEvent::Kind::kReady) return;
    auto window = app.create_window(main_window(asset_url("index.html?mode=stopping")));
    check(window.has_value(), "window created");
    if (!window) return app.quit_now();
    check(wait_for_page(*window, "ovisk://localhost/index.html"), "bootstrap page loaded");

    // The initialization script ran before the page's own first script, after the bridge.
    auto seen = run_script(*window, "return window.seen;");
    check(seen && *seen == R"({"bootstrap":{"language":"de"},"bridge":"object"})", "seen: " + seen.value_or("?"));

    const std::pair<const char*, const char*> calls[] = {
        {"return await __OVISK__.invoke('echo', {a: [1, 'x']});", R"({"a":[1,"x"]})"},
        {"return await __OVISK__.invoke('echo');", "{}"},
        {"try { await __OVISK__.invoke('fail'); } catch (e) { return e; }", "\"nope\""},
        {"return await __OVISK__.invoke('late');", "\"from a worker\""},
        {"try { await __OVISK__.invoke('drop'); } catch (e) { return e; }", "\"Command drop was not answered\""},
        {"try { await __OVISK__.invoke('secret'); } catch (e) { return e; }",
         "\"Command secret not allowed by ACL\""},
        // A message without the run's secret is refused before any grant is looked at.
        {"try { await webkit.messageHandlers.ovisk.postMessage(JSON.stringify({command: 'echo', args: {}})); }"
         " catch (e) { return String(e.message || e); } return 'answered';",
         "\"answered\""},
        {"const r = await webkit.messageHandlers.ovisk.postMessage(JSON.stringify({secret: '00', command: 'echo'}));"
         " return JSON.parse(r);",
         R"({"error":"command bridge message refused"})"},
        {"try { await fetch('ovisk://localhost/missing.js'); return 'found'; } catch (e) { return 'missing'; }",
         "\"missing\""},
        {"const r = await fetch('ovisk://localhost/index.html?x=1'); return r.headers.get('content-type');",
         "\"text/html\""},
    };
    for (const auto& [script, want] : calls) {
      auto got = run_script(*window, script);
      check(got && *got == want, std::string(script) + " -> " + (got ? *got : got.error().message()));
    }

    // While the next page is still loading, the page that runs is the caller.
    std::string slow = "http://127.0.0.1:" + std::to_string(server.port()) + "/slow";
    check(window->navigate(slow).has_value(), "navigate");
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    auto during = run_script(*window, "return await __OVISK__.invoke('echo', {still: 'bootstrap'});");
    check(during && *during == R"({"still":"bootstrap"})", "call during a load: " + during.value_or(during.error().message()));
    check(window->url().starts_with("ovisk://"), "committed URL kept during the load");
    check(wait_for_page(*window, slow), "slow page committed");
    auto after = run_script(*window, "try { await __OVISK__.invoke('echo'); } catch (e) { return e; }");
    check(after && *after == "\"Command echo not allowed by ACL\"", "call after the load: " + after.value_or("?"));
    app.quit_now();
  });
  EXPECT_EQ(code, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

TEST(ShellGui, ExitRequestsCanBePreventedAndCarryTheirCode) {
  testing::Watchdog watchdog(std::chrono::seconds(60));
  auto app = Builder().build(test_context());
  ASSERT_TRUE(app);
  std::vector<std::optional<int>> requests;
  int closes = 0;
  int code = app->run([&](App& app, RunEvent& event) {
    if (event.kind == RunEvent::Kind::kReady) {
      auto window = app.create_window(main_window(asset_url("index.html")));
      ASSERT_TRUE(window);
      window->on_window_event([&](WindowEvent& e) {
        if (e.kind() == WindowEventKind::kCloseRequested) {
          ++closes;
          e.prevent_close();
        }
      });
      wait_for_page(*window, "ovisk://");
      // A prevented close leaves the window open.
      gtk_window_close(GTK_WINDOW(window->impl()->window));
      EXPECT_TRUE(wait_until([&] { return closes == 1; }, std::chrono::seconds(10)));
      EXPECT_TRUE(app.get_window("main").has_value());
      app.exit(3);  // prevented below
      app.exit(7);
    } else if (event.kind == RunEvent::Kind::kExitRequested) {
      requests.push_back(event.code);
      if (event.code == 3) event.prevent_exit();
    }
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(requests, (std::vector<std::optional<int>>{3, 7}));
}

TEST(SingleInstance, SecondStartIsHandedToTheFirst) {
  std::string id = "org.example.ovisk.single." + std::to_string(::getpid());
  auto first = SingleInstance::acquire(id);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().message());
  auto second = SingleInstance::acquire(id);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);

  std::optional<SecondStart> got;
  (*first)->listen([&](SecondStart s) { got = std::move(s); });
  std::thread sender([&] { EXPECT_TRUE(SingleInstance::forward(id, {{"ovisk-desktop", "--x", "ü"}, "/tmp"})); });
  EXPECT_TRUE(wait_until([&] { return got.has_value(); }, std::chrono::seconds(10)));
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, (std::vector<std::string>{"ovisk-desktop", "--x", "ü"}));
  EXPECT_EQ(got->cwd, "/tmp");

  // Once the first instance is gone the guard can be taken again.
  first->reset();
  auto again = SingleInstance::acquire(id);
  ASSERT_TRUE(again && *again);
}

}  // namespace
}  // namespace ovisk::shell
