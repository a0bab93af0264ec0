/*
 * Runs the shell against real WebKitGTK windows to check, end to end, the command bridge, the
 * navigation and new-window guards, close and exit requests, message dialogs and the
 * single-instance guard. Each GUI test builds an App from test_context and opens the main window
 * when the kReady event arrives. It drives pages with run_script and wait_until from inside that
 * callback, and ends with quit_now or exit so that run returns the code checked afterwards.
 * handle_test_command answers allowed commands at once, by rejecting, from a worker, or not at
 * all. Failures gathers checks made inside the loop and reports them when the test ends.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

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
  // One permission listing echo, fail, late and drop; any command outside it, such as secret, is
  // refused by the ACL, as the page scripts below expect.
  std::vector<CommandPermission> permissions = {{"allow-test", {"echo", "fail", "late", "drop"}, {}}};
  // The capability names the window label main and the permission allow-test, so only a window
  // labelled main gets these commands.
  std::vector<Capability> capabilities = {{"local", true, {}, {"main"}, {}, {"allow-test"}}};
  return ShellContext{"org.example.ovisk.shell.gui.test", test_assets(),
                      *CommandAcl::resolve(permissions, capabilities), {}};
}

// echo answers with its args as JSON text, fail rejects with a plain string, late answers from a
// blocking worker, and any other command, drop included, lets the responder go unanswered, which
// the page sees as a not-answered error.
void handle_test_command(App& app, Invocation call) {
  if (call.command == "echo") {
    call.responder.resolve(call.args.to_nlohmann().dump());
  } else if (call.command == "fail") {
    call.responder.reject("nope");
  } else if (call.command == "late") {
    // The responder is copied into the job so the answer can come 50 ms after this handler has
    // returned.
    app.tasks().spawn_blocking([responder = call.responder]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // The reply is JSON text, so the page receives the string itself.
      responder.resolve("\"from a worker\"");
    });
  }
  // "drop": the responder goes away unanswered.
}

// Collects failures inside the main loop, where an ASSERT would end only the callback.
class Failures {
 public:
  // A passing check records nothing; a failing one keeps its description for later.
  void operator()(bool ok, std::string what) {
    if (!ok) list_.push_back(std::move(what));
  }
  // Failures are reported when the object goes out of scope after run has returned, so each
  // appears under its own test.
  ~Failures() {
    for (const auto& f : list_) ADD_FAILURE() << f;
  }

 private:
  std::vector<std::string> list_;
};

// Every test window is labelled main so it gets the capability, and it allows every top-level
// navigation unless a test replaces on_navigation.
WindowConfig main_window(std::string url) {
  WindowConfig config;
  config.label = "main";
  config.url = std::move(url);
  config.title = "test";
  // The bootstrap page reports this global back as seen.bootstrap, which shows the initialization
  // script ran.
  config.initialization_script = "window.__TEST_GLOBAL__ = {\"language\":\"de\"};";
  config.on_navigation = [](const std::string&) { return true; };
  return config;
}

TEST(ShellGui, ServesAssetsInjectsScriptsAndBridgesCalls) {
  testing::Watchdog watchdog(std::chrono::seconds(60));
  testing::HttpServer server(std::map<std::string, std::string>{{"/slow", "<!doctype html><p>slow</p>"}});
  auto app = Builder().command_handler(handle_test_command).build(test_context());
  ASSERT_TRUE(app) << app.error().message();
  Failures check;

  int code = app->run([&](App& app, RunEvent& event) {
    // Only the kReady event starts the test; every other event is ignored.
    if (event.kind != RunEvent::Kind::kReady) return;
    // The query is ignored by the asset lookup, so the index page is served.
    auto window = app.create_window(main_window(asset_url("index.html?mode=stopping")));
    check(window.has_value(), "window created");
    // Without a window nothing below can run, so the loop is ended at once instead of waiting for
    // the watchdog.
    if (!window) return app.quit_now();
    check(wait_for_page(*window, "ovisk://localhost/index.html"), "bootstrap page loaded");

    // The initialization script ran before the page's own first script, after the bridge.
    auto seen = run_script(*window, "return window.seen;");
    check(seen && *seen == R"({"bootstrap":{"language":"de"},"bridge":"object"})", "seen: " + seen.value_or("?"));

    // Each script runs as an async function and its result comes back as JSON text, so strings
    // compare with their quotes; a BigInt argument cannot be serialized, so that call fails in the
    // page with a TypeError before it is sent.
    const std::pair<const char*, const char*> calls[] = {
        {"return await __OVISK__.invoke('echo', {a: [1, 'x']});", R"({"a":[1,"x"]})"},
        {"return await __OVISK__.invoke('echo');", "{}"},
        {"try { await __OVISK__.invoke('fail'); } catch (e) { return e; }", "\"nope\""},
        {"return await __OVISK__.invoke('late');", "\"from a worker\""},
        {"try { await __OVISK__.invoke('drop'); } catch (e) { return e; }", "\"Command drop was not answered\""},
        {"try { await __OVISK__.invoke('secret'); } catch (e) { return e; }",
         "\"Command secret not allowed by ACL\""},
        // The page's own world has no message handler to post to.
        {"return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ovisk);",
         "\"undefined\""},
        {"try { await __OVISK__.invoke('echo', {n: 1n}); } catch (e) { return e.startsWith('TypeError'); }", "true"},
        {"try { await fetch('ovisk://localhost/missing.js'); return 'found'; } catch (e) { return 'missing'; }",
         "\"missing\""},
        {"const r = await fetch('ovisk://localhost/index.html?x=1'); return r.headers.get('content-type');",
         "\"text/html\""},
    };
    for (const auto& [script, want] : calls) {
      auto got = run_script(*window, script);
      // The failure text carries the script and what came back, or the error, so a mismatch shows
      // which call broke.
      check(got && *got == want, std::string(script) + " -> " + (got ? *got : got.error().message()));
    }

    // While the next page is still loading, the page that runs is the caller.
    std::string slow = "http://127.0.0.1:" + std::to_string(server.port()) + "/slow";
    check(window->navigate(slow).has_value(), "navigate");
    // The condition is never true, so this is a fixed 300 ms pause that lets the navigation start
    // before the call below.
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    // The committed bootstrap page is still the caller, so the call is answered under its grant.
    auto during = run_script(*window, "return await __OVISK__.invoke('echo', {still: 'bootstrap'});");
    check(during && *during == R"({"still":"bootstrap"})", "call during a load: " + during.value_or(during.error().message()));
    // The window URL stays on the committed asset page while the next one loads.
    check(window->url().starts_with("ovisk://"), "committed URL kept during the load");
    check(wait_for_page(*window, slow), "slow page committed");
    auto after = run_script(*window, "try { await __OVISK__.invoke('echo'); } catch (e) { return e; }");
    // Once the http page commits it is off the asset origin, so the same echo is refused by the
    // ACL.
    check(after && *after == "\"Command echo not allowed by ACL\"", "call after the load: " + after.value_or("?"));
    app.quit_now();
  });
  EXPECT_EQ(code, 0);
}

// A page that hooks everything it can before and after its calls, and notes what passes by.
const char* kHostilePage = R"JS(
  const realStringify = JSON.stringify, realParse = JSON.parse, RealPromise = Promise;
  const realApply = Reflect.apply;
  const seen = [];
  let busy = false;
  const shallow = (o) => {
    if (o === null || typeof o !== 'object' && typeof o !== 'function') return String(o);
    const out = [];
    for (const k of Object.getOwnPropertyNames(o)) {
      let v;
      try { v = o[k]; } catch (e) { v = '!'; }
      out.push(k + '=' + (v !== null && typeof v === 'object' ? '[' + Object.keys(v).join(',') + ']' : String(v)));
    }
    return out.join(',');
  };
  const note = (label, value) => {
    if (busy) return;
    busy = true;
    try { seen.push(label + ' ' + shallow(value)); } catch (e) { seen.push(label + ' ?'); } finally { busy = false; }
  };
  const hookEarly = () => {
    Object.defineProperty(Object.prototype, 'toJSON', {configurable: true, writable: true,
      value: function () { note('toJSON', this); return this; }});
    for (const name of ['secret', 'token', 'command', 'args', 'id', 'reply', 'error', 'bubbles', 'detail']) {
      Object.defineProperty(Object.prototype, name, {configurable: true,
        get() { note('get ' + name, this); return undefined; },
        set(v) { note('set ' + name, v); Object.defineProperty(this, name, {value: v, writable: true, enumerable: true, configurable: true}); }});
    }
    JSON.stringify = function (...a) { note('stringify', a[0]); return realStringify(...a); };
    JSON.parse = function (...a) { note('parse', a[0]); return realParse(...a); };
  };
  const hookLate = () => {
    window.Promise = class extends RealPromise {
      constructor(run) { super((resolve, reject) => run(v => { note('resolve', v); resolve(v); }, e => { note('reject', e); reject(e); })); }
    };
    const then = RealPromise.prototype.then;
    RealPromise.prototype.then = function (a, b) { note('then', this); return realApply(then, this, [a, b]); };
    const dispatch = EventTarget.prototype.dispatchEvent, listen = EventTarget.prototype.addEventListener;
    EventTarget.prototype.dispatchEvent = function (e) { note('dispatch ' + e.type, e.detail); return realApply(dispatch, this, [e]); };
    EventTarget.prototype.addEventListener = function (...a) { note('listen', a[0]); return realApply(listen, this, a); };
    for (const type of ['ovisk:call', 'ovisk:reply']) window.addEventListener(type, e => note('event ' + type, e.detail), true);
    const call = Function.prototype.call;
    Function.prototype.call = function (...a) { note('call', a); return realApply(this, a[0], a.slice(1)); };
  };
  const answers = [];
  hookEarly();
  answers.push(await __OVISK__.invoke('echo', {phase: 'early'}));
  hookLate();
  answers.push(await __OVISK__.invoke('echo', {phase: 'late'}));
  try { await __OVISK__.invoke('fail'); } catch (e) { answers.push(e); }
  for (const k of Object.getOwnPropertyNames(window)) {
    try { if (typeof window[k] === 'string') seen.push('window.' + k + ' ' + window[k]); } catch (e) {}
  }
  seen.push(document.documentElement.outerHTML);
  return {answers, seen: seen.join('\n')};
)JS";

TEST(ShellGui, AHostilePageLearnsNothingThatAuthorisesACall) {
  testing::Watchdog watchdog(std::chrono::seconds(60));
  auto app = Builder().command_handler(handle_test_command).build(test_context());
  ASSERT_TRUE(app) << app.error().message();
  int code = app->run([&](App& app, RunEvent& event) {
    if (event.kind != RunEvent::Kind::kReady) return;
    auto window = app.create_window(main_window(asset_url("index.html")));
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_for_page(*window, "ovisk://localhost/index.html"));
    // The script hooks JSON, Object.prototype properties, Promise, event dispatch and
    // Function.prototype.call, makes three calls, and returns what its hooks saw along with every
    // string-valued window property and the page markup.
    auto got = run_script(*window, kHostilePage);
    ASSERT_TRUE(got) << got.error().message();
    auto result = nlohmann::json::parse(*got);
    // The hooks do not change the answers: both echoes and the rejection arrive as without them.
    EXPECT_EQ(result["answers"], nlohmann::json::parse(R"([{"phase":"early"},{"phase":"late"},"nope"])"));
    std::string seen = result["seen"];
    // The hooks did see the calls go by, and nothing else.
    EXPECT_NE(seen.find("event ovisk:call"), std::string::npos) << seen;
    EXPECT_NE(seen.find("event ovisk:reply"), std::string::npos) << seen;
    // The host's own secret is read through impl so the check can look for the exact value in
    // everything the page collected.
    const std::string& token = app.impl()->secret;
    ASSERT_EQ(token.size(), 64u);
    // The token appears nowhere in what the page saw.
    EXPECT_EQ(seen.find(token), std::string::npos);
    app.quit_now();
  });
  EXPECT_EQ(code, 0);
}

// Runs `body` as an async function in a web view that the shell API does not hand out.
Result<std::string> run_in_view(WebKitWebView* view, const std::string& body) {
  // The result slot is shared, and a heap copy of the pointer goes to the callback, so the slot
  // stays valid for a late callback even after a timeout has made this function return.
  auto result = std::make_shared<std::optional<Result<std::string>>>();
  auto* slot = new std::shared_ptr<std::optional<Result<std::string>>>(result);
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        // Takes back ownership of the heap copy so it is freed on every path out of the callback.
        std::unique_ptr<std::shared_ptr<std::optional<Result<std::string>>>> out(
            static_cast<std::shared_ptr<std::optional<Result<std::string>>>*>(data));
        GError* error = nullptr;
        // A null value means the script threw or failed; the error message, when given, becomes
        // the failure.
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          **out = fail(error ? error->message : "script failed");
          g_clear_error(&error);
          return;
        }
        // Turns the value into JSON text, the same form run_script returns; a value with no JSON
        // text reads as null.
        char* json = jsc_value_to_json(value, 0);
        **out = std::string(json ? json : "null");
        g_free(json);
        g_object_unref(value);
      },
      slot);
  // Waits until the callback has filled the slot, or fails as timed out.
  if (!wait_until([&] { return result->has_value(); })) return fail("script timed out");
  return std::move(**result);
}

// The web view of the first top-level window other than `main`'s.
WebKitWebView* find_popup(Window& main) {
  // Walks every GTK top-level window and keeps the last one, other than main's, whose direct child
  // is a web view; null if there is none.
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (GTK_WIDGET(l->data) != main.impl()->window && child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  // Frees only the list, not the windows in it.
  g_list_free(windows);
  return found;
}

// Each frame tells what it has; the parent collects the answers by frame name.
const char* kMakeFrames = R"JS(
  const answers = {};
  const got = new Promise(done => addEventListener('message', e => {
    if (!e.data || !e.data.name) return;
    answers[e.data.name] = e.data;
    if (answers.srcdoc && answers.data && answers.cross) done();
  }));
  const report = (name) => `<script>parent.postMessage({name: '${name}', origin: location.origin,
    handler: typeof (window.webkit && webkit.messageHandlers && webkit.messageHandlers.ovisk),
    bridge: typeof window.__OVISK__}, '*');</` + 'script>';
  const add = (setup) => { const f = document.createElement('iframe'); setup(f); document.body.appendChild(f); return f; };
  add(f => f.srcdoc = report('srcdoc'));
  add(f => f.src = 'data:text/html,' + encodeURIComponent(report('data')));
  add(f => f.src = '@CROSS@/frame.html');
  let sameLoaded;
  const loaded = new Promise(r => sameLoaded = r);
  const same = add(f => { f.onload = sameLoaded; f.src = 'ovisk://localhost/frame.html'; });
  const blank = add(f => f.src = 'about:blank');
  await loaded;
  const w = same.contentWindow;
  answers.same = {handler: typeof (w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.ovisk),
                  bridge: typeof w.__OVISK__, viaParent: await w.parent.__OVISK__.invoke('echo', {from: 'frame'})};
  const b = blank.contentWindow;
  answers.blank = {handler: typeof (b.webkit && b.webkit.messageHandlers && b.webkit.messageHandlers.ovisk),
                   bridge: typeof b.__OVISK__};
  await got;
  return answers;
)JS";

// The frame on another origin tries every way to the parent's bridge.
const char* kCrossFrame = R"HTML(<!doctype html><script>
(async () => {
  const out = {name: 'cross', origin: location.origin,
               handler: typeof (window.webkit && webkit.messageHandlers && webkit.messageHandlers.ovisk),
               bridge: typeof window.__OVISK__, tries: []};
  const tries = [
    () => parent.__OVISK__.invoke('echo', {}),
    () => parent.dispatchEvent(new CustomEvent('ovisk:call', {detail: JSON.stringify({id: 1, command: 'echo', args: {}})})),
    () => parent.document.dispatchEvent(new Event('x')),
  ];
  for (const t of tries) {
    try { await t(); out.tries.push('reached'); } catch (e) { out.tries.push(e.name); }
  }
  parent.postMessage({type: 'ovisk:call', detail: JSON.stringify({id: 2, command: 'echo', args: {}})}, '*');
  parent.postMessage(out, '*');
})();
</script>)HTML";

TEST(ShellGui, FramesAndPopUpsHaveNoBridgeAndOnlyTheTopFrameIsGuarded) {
  testing::Watchdog watchdog(std::chrono::seconds(90));
  testing::HttpServer server(std::map<std::string, std::string>{
      {"/frame.html", kCrossFrame}, {"/popup.html", "<!doctype html><title>popup</title>"}});
  std::string cross = "http://127.0.0.1:" + std::to_string(server.port());
  // guarded records each URL passed to the navigation guard and commands each command that reached
  // the handler, showing which loads and calls got that far.
  std::vector<std::string> guarded;
  std::vector<std::string> commands;
  auto app = Builder()
                 .command_handler([&](App& app, Invocation call) {
                   commands.push_back(call.command);
                   handle_test_command(app, std::move(call));
                 })
                 .build(test_context());
  ASSERT_TRUE(app) << app.error().message();
  Failures check;
  int code = app->run([&](App& app, RunEvent& event) {
    if (event.kind != RunEvent::Kind::kReady) return;
    WindowConfig config = main_window(asset_url("index.html"));
    // The top frame may show the asset origin and the test server's pages, nothing else.
    config.on_navigation = [&](const std::string& url) {
      guarded.push_back(url);
      // Only the asset origin and the test server's pop-up page are allowed, so the cross frame's
      // address would be refused here and its loading shows frames bypass this guard.
      return url.starts_with("ovisk://") || url.starts_with(cross + "/popup");
    };
    // Only a blank pop-up may open; any other new-window URL is denied.
    config.on_new_window = [](const NewWindowRequest& r) {
      return r.url == "about:blank" ? NewWindowResponse::kAllow : NewWindowResponse::kDeny;
    };
    auto window = app.create_window(std::move(config));
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_for_page(*window, "ovisk://localhost/index.html"));
    // The first load also went through the guard, so both records start empty before the frame
    // checks.
    guarded.clear();
    commands.clear();

    // Frames load without the guard, and none has a handler or a bridge of its own.
    std::string make = kMakeFrames;
    // Replaces the seven-character @CROSS@ with the test server's origin.
    make.replace(make.find("@CROSS@"), 7, cross);
    auto frames = run_script(*window, make);
    check(frames.has_value(), "frames: " + (frames ? "" : frames.error().message()));
    if (frames) {
      auto got = nlohmann::json::parse(*frames);
      for (const char* name : {"srcdoc", "data", "cross", "same", "blank"}) {
        check(got[name]["handler"] == "undefined", std::string(name) + " handler: " + got[name].dump());
        check(got[name]["bridge"] == "undefined", std::string(name) + " bridge: " + got[name].dump());
      }
      // The cross frame reported the server's origin, so it did load.
      check(got["cross"]["origin"] == cross, "cross frame loaded: " + got["cross"].dump());
      // Each of its three ways to the parent, by property, by dispatched event or through the
      // document, throws SecurityError.
      check(got["cross"]["tries"] == nlohmann::json::parse(R"(["SecurityError","SecurityError","SecurityError"])"),
            "cross frame tries: " + got["cross"].dump());
      // A same-origin frame reaching its parent's bridge is the parent's own origin calling.
      check(got["same"]["viaParent"] == nlohmann::json::parse(R"({"from":"frame"})"), "same: " + got["same"].dump());
    }
    check(guarded.empty(), "frames went through the guard: " + nlohmann::json(guarded).dump());
    // Only the same-origin frame's call through its parent reached the handler; the cross frame's
    // posted messages did not.
    check(commands == std::vector<std::string>{"echo"}, "commands: " + nlohmann::json(commands).dump());

    // A top-level navigation is still guarded: a refused one leaves the page in place.
    guarded.clear();
    check(run_script(*window, "location.href = '" + cross + "/elsewhere'; return 1;").has_value(), "navigate");
    // The refused navigation still reaches the guard, which is how the test knows it was tried.
    check(wait_until([&] { return !guarded.empty(); }), "top-level navigation guarded");
    // A fixed half-second pause lets a navigation that was not refused commit before the URL is
    // read.
    wait_until([] { return false; }, std::chrono::milliseconds(500));
    auto still = run_script(*window, "return location.href;");
    check(still && *still == "\"ovisk://localhost/index.html\"", "page after a refused navigation: " + still.value_or("?"));
    check(guarded == std::vector<std::string>{cross + "/elsewhere"}, "guarded: " + nlohmann::json(guarded).dump());

    // A blank page is not for the top frame either.
    guarded.clear();
    check(run_script(*window, "location.href = 'about:blank'; return 1;").has_value(), "navigate to a blank page");
    check(wait_until([&] { return !guarded.empty(); }), "blank page guarded");
    // The guard refuses about:blank, and the page returns to the index.
    check(wait_for_page(*window, "ovisk://localhost/index.html"), "back on the page before: " + window->url());
    // The way back is checked as any load is.
    check(guarded == std::vector<std::string>{"about:blank", "ovisk://localhost/index.html"},
          "guarded: " + nlohmann::json(guarded).dump());

    // A pop-up has no bridge, in its blank page and in a page of another origin.
    commands.clear();
    // about:blank is what on_new_window allows, so the pop-up opens.
    auto opened = run_script(*window, "window.popup = window.open('about:blank', '', 'width=420,height=160');"
                                      " return !!window.popup;");
    check(opened && *opened == "true", "pop-up opened");
    WebKitWebView* popup = nullptr;
    // Polls the top-level windows until the pop-up's web view shows, since the shell API gives no
    // handle to it.
    check(wait_until([&] { return (popup = find_popup(*window)) != nullptr; }), "pop-up shown");
    const char* probe = "return {bridge: typeof window.__OVISK__, "
                        "handler: typeof (window.webkit && webkit.messageHandlers && webkit.messageHandlers.ovisk)};";
    if (popup) {
      auto blank = run_in_view(popup, probe);
      check(blank && nlohmann::json::parse(*blank) == nlohmann::json::parse(R"({"bridge":"undefined","handler":"undefined"})"),
            "blank pop-up: " + blank.value_or("?"));
    }
    // Cut loose from its opener, then sent to another origin: the bridge script is there, but its
    // calls are refused before they reach the host.
    check(run_script(*window, "window.popup.opener = null; window.popup.location = '" + cross + "/popup.html'; return 1;")
              .has_value(),
          "pop-up navigated");
    if (popup) {
      // Waits until the pop-up's URI is on the test server and its document has finished loading
      // at that origin, so the call below runs in the new page.
      check(wait_until([&] {
              const char* uri = webkit_web_view_get_uri(popup);
              auto ready = run_in_view(popup, "return document.readyState + ' ' + location.origin;");
              return uri && std::string(uri).starts_with(cross) && ready && *ready == "\"complete " + cross + "\"";
            }),
            std::string("pop-up page loaded: ") + (webkit_web_view_get_uri(popup) ? webkit_web_view_get_uri(popup) : "-"));
      auto loose = run_in_view(popup, "try { await window.__OVISK__.invoke('echo', {}); return 'answered'; }"
                                      " catch (e) { return String(e); }");
      // The page gets this refusal, and commands stays empty, so nothing reached the handler.
      check(loose && *loose == "\"command bridge unavailable in this window\"", "loose pop-up: " + loose.value_or("?"));
    }
    check(commands.empty(), "pop-up reached the handler: " + nlohmann::json(commands).dump());
    app.quit_now();
  });
  EXPECT_EQ(code, 0);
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
      // Every close request is counted and prevented.
      window->on_window_event([&](WindowEvent& e) {
        if (e.kind() == WindowEventKind::kCloseRequested) {
          ++closes;
          e.prevent_close();
        }
      });
      wait_for_page(*window, "ovisk://");
      // A prevented close leaves the window open.
      gtk_window_close(GTK_WINDOW(window->impl()->window));
      // The close request is handled in the main loop, so the count is awaited rather than read at
      // once.
      EXPECT_TRUE(wait_until([&] { return closes == 1; }, std::chrono::seconds(10)));
      EXPECT_TRUE(app.get_window("main").has_value());
      // Each exit raises kExitRequested with its code; code 3 is prevented below, so run ends with
      // 7 and both requests are recorded in order.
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

TEST(ShellGui, MessageDialogsShowTheirTextWholeAndAnswerTheirCaller) {
  testing::Watchdog watchdog(std::chrono::seconds(60));
  auto app = Builder().build(test_context());
  ASSERT_TRUE(app);
  std::vector<MessageDialog> shown;
  std::vector<MessageDialogAnswer> answers;
  int code = app->run([&](App& app, RunEvent& event) {
    if (event.kind != RunEvent::Kind::kReady) return;
    auto window = app.create_window(main_window(asset_url("index.html")));
    ASSERT_TRUE(window);
    // The hook records each dialog and answers it with button 1 after 50 ms, so no dialog waits
    // for a user.
    app.set_dialog_hook([&](const MessageDialog& dialog) {
      shown.push_back(dialog);
      return std::optional(ScriptedDialogAnswer{1u, std::chrono::milliseconds(50)});
    });
    // A NUL in the text is shown, not taken for its end.
    app.show_message_dialog(
        MessageDialog{std::string("Ti\0tle", 6), std::string("Show\0 the rest", 14), {"A", "B"}, MessageButtons::kCustom},
        [&](MessageDialogAnswer a) { answers.push_back(a); });
    // The answer arrives through the main loop, so it is awaited here.
    EXPECT_TRUE(wait_until([&] { return answers.size() == 1; }, std::chrono::seconds(10)));
    app.exit(0);
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(shown.size(), 1u);
  // Each NUL became U+FFFD and the text after it was kept, since the strings were built with
  // explicit lengths.
  EXPECT_EQ(shown[0].title, "Ti\uFFFDtle");
  EXPECT_EQ(shown[0].message, "Show\uFFFD the rest");
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(answers, (std::vector<MessageDialogAnswer>{1u}));
}

TEST(SingleInstance, SecondStartIsHandedToTheFirst) {
  // The pid in the id keeps separate runs of this test from sharing a guard.
  std::string id = "org.example.ovisk.single." + std::to_string(::getpid());
  auto first = SingleInstance::acquire(id);
  // The first acquire returns a live guard; the second succeeds with a null guard, since the first
  // still holds it.
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().message());
  auto second = SingleInstance::acquire(id);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);

  std::optional<SecondStart> got;
  (*first)->listen([&](SecondStart s) { got = std::move(s); });
  // Forwards arguments, one of them non-ASCII, and a working directory from another thread while
  // this thread waits for the listener.
  std::thread sender([&] { EXPECT_TRUE(SingleInstance::forward(id, {{"ovisk-desktop", "--x", "ü"}, "/tmp"})); });
  EXPECT_TRUE(wait_until([&] { return got.has_value(); }, std::chrono::seconds(10)));
  sender.join();
  ASSERT_TRUE(got);
  // The arguments arrive in order and unchanged, the UTF-8 one included.
  EXPECT_EQ(got->args, (std::vector<std::string>{"ovisk-desktop", "--x", "ü"}));
  EXPECT_EQ(got->cwd, "/tmp");

  // Once the first instance is gone the guard can be taken again.
  first->reset();
  // Resetting the first guard released it, so a new acquire gets a live guard again.
  auto again = SingleInstance::acquire(id);
  ASSERT_TRUE(again && *again);
}

}  // namespace
}  // namespace ovisk::shell
