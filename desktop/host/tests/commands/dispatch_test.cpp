// The command handler as pages meet it: which names it knows, the named arguments, the two caller
// checks with their texts and the one look at the caller they go by, the bounded command lane, what
// a body throws, and the start decisions of the bootstrap check.
#include <gtest/gtest.h>

#include <thread>

#include "command_harness.h"
#include "state/labels.h"

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

constexpr const char* kBootstrap = testing::kBootstrapPage;
constexpr const char* kOrigin = testing::kHealthyOrigin;

using DispatchTest = testing::CommandTest;

TEST_F(DispatchTest, OnlyTheTwelveExactNamesAreHandled) {
  for (const char* name : {"Quit_app", "quit_app ", "quit", "restart_Sidecar", ""}) {
    EXPECT_FALSE(call(name, "{}", kBootstrap).handled) << name;
  }
  // Keys a command does not read are ignored.
  Answer quit = call("quit_app", R"({"extra": 1})", kBootstrap);
  EXPECT_TRUE(quit.handled);
  EXPECT_EQ(quit.value, "null");
  EXPECT_EQ(app_->shutdowns.load(), 1);
}

TEST_F(DispatchTest, CallerChecksAnswerTheirOwnTexts) {
  const std::string mismatch = "command caller does not match the healthy Desktop origin";
  const std::string bootstrap_only = "command is only available to the bundled bootstrap";
  // Past its caller check an update command needs a running runtime; none runs here.
  const std::string update_failed(label("en", "update_recovery_failed"));
  struct Case {
    const char* command;
    std::optional<std::string> url;
    bool healthy;
    std::optional<std::string> expected;  // nullopt: the call succeeds
  };
  const Case cases[] = {
      // Every page of the healthy origin passes, whatever its path, query or fragment.
      {"check_update", "http://127.0.0.1:4100/settings?tab=1#top", true, update_failed},
      {"check_update", "http://127.0.0.1:4100", true, update_failed},
      {"check_update", "http://127.0.0.1:4101/", true, mismatch},
      {"check_update", "http://localhost:4100/", true, mismatch},
      {"check_update", "https://127.0.0.1:4100/", true, mismatch},
      {"dismiss_update", "http://127.0.0.1:80/", true, mismatch},
      {"install_update", kBootstrap, true, mismatch},
      // Before a healthy start every healthy-origin command is refused alike.
      {"check_update", "http://127.0.0.1:4100/", false, "the Desktop sidecar is not healthy"},
      {"download_update", kBootstrap, false, "the Desktop sidecar is not healthy"},
      // The restart answers its caller check unchanged, not its label text.
      {"restart_sidecar", "http://127.0.0.1:4101/", true, mismatch},
      {"restart_sidecar", "http://127.0.0.1:4100/", false, "the Desktop sidecar is not healthy"},
      {"quit_app", "http://127.0.0.1:4100/", true, bootstrap_only},
      {"retry_start_sidecar", "http://127.0.0.1:4100/", true, bootstrap_only},
      {"complete_bootstrap_check", "http://127.0.0.1:4100/", true, bootstrap_only},
      // The bootstrap page, else the healthy origin.
      {"open_diagnostics_directory", kBootstrap, false, std::nullopt},
      {"open_diagnostics_directory", "http://127.0.0.1:4100/x", true, std::nullopt},
      {"open_diagnostics_directory", "http://127.0.0.1:4101/", true, mismatch},
      {"select_project_directory", "http://localhost:4100/", false, "the Desktop sidecar is not healthy"},
      // A URL the shell cannot read is answered with the shell's text.
      {"check_update", std::nullopt, true, "the web view's URL cannot be read"},
      {"quit_app", std::nullopt, true, "the web view's URL cannot be read"},
  };
  for (const auto& c : cases) {
    set_origin(c.healthy ? std::optional<std::string>(kOrigin) : std::nullopt);
    std::string args = std::string(c.command) == "complete_bootstrap_check"
                           ? R"({"bootstrapOperationId": ")" + bootstrap_id() + R"(", "compatible": true})"
                           : std::string(c.command) == "dismiss_update" ? R"({"version": "1.2.3"})" : "{}";
    Answer a = call(c.command, args, c.url);
    EXPECT_EQ(a.error, c.expected) << c.command << " from " << c.url.value_or("(unreadable)");
  }
}

TEST_F(DispatchTest, EachCommandReadsItsCallerOnceAndGoesByWhatItsCheckSaw) {
  const std::string mismatch = "command caller does not match the healthy Desktop origin";
  const std::string bootstrap_only = "command is only available to the bundled bootstrap";
  const std::string update_failed(label("en", "update_recovery_failed"));
  const std::string restart_failed(label("en", "runtime_restart_failed"));
  const std::string no_project = "no Desktop project is selected";
  const std::string id_required = "bootstrap operation is required";
  set_origin(kOrigin);
  app_->answer_dialog = [](const DialogRequest&) { return DialogAnswer(0u); };

  // The callers: the bootstrap page, a page of the healthy origin, a page of another loopback
  // port, and the bootstrap page that has navigated away by the time a second read would come.
  const std::vector<std::string> callers[] = {
      {kBootstrap},
      {"http://127.0.0.1:4100/settings"},
      {"http://127.0.0.1:4101/"},
      {kBootstrap, "about:blank"},
  };
  // An answer: "=" and the JSON value, or the error text.
  struct Row {
    const char* command;
    std::string args;
    std::string answers[4];
  };
  const std::string check_args = R"({"bootstrapOperationId": ")" + bootstrap_id() + R"(", "compatible": false})";
  const Row rows[] = {
      {"quit_app", "{}", {"=null", bootstrap_only, bootstrap_only, "=null"}},
      {"dismiss_update", R"({"version": "1.2.3"})", {mismatch, "=null", mismatch, mismatch}},
      {"open_external_url", R"({"url": "https://example.com/"})", {mismatch, "=null", mismatch, mismatch}},
      {"open_diagnostics_directory", "{}", {"=null", "=null", mismatch, "=null"}},
      {"complete_bootstrap_check", check_args, {"=false", bootstrap_only, bootstrap_only, "=false"}},
      {"retry_start_sidecar", "{}", {no_project, bootstrap_only, bootstrap_only, no_project}},
      {"restart_sidecar", "{}", {mismatch, restart_failed, mismatch, mismatch}},
      {"confirm_secret_reveal", R"({"kind": "k", "id": "i", "fieldLabel": "Token"})",
       {mismatch, "=true", mismatch, mismatch}},
      // The bootstrap page's road needs its operation id; the runtime's needs a running sidecar.
      {"select_project_directory", "{}", {id_required, "Desktop sidecar is not running", mismatch, id_required}},
      {"check_update", "{}", {mismatch, update_failed, mismatch, mismatch}},
      {"download_update", "{}", {mismatch, update_failed, mismatch, mismatch}},
      {"install_update", "{}", {mismatch, update_failed, mismatch, mismatch}},
  };
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < 4; ++i) {
      const std::string where = std::string(row.command) + " from " + callers[i].front() +
                                (callers[i].size() > 1 ? " then " + callers[i].back() : "");
      const auto dialogs = app_->dialogs().size();
      const auto pickers = app_->folder_titles().size();
      const auto opened = app_->opened().size();
      const int shutdowns = app_->shutdowns.load();
      auto caller = std::make_shared<testing::FakeCaller>(callers[i]);
      Answer a = call(row.command, row.args, caller);
      const std::string& want = row.answers[i];
      if (want.starts_with("=")) {
        EXPECT_EQ(a.value, want.substr(1)) << where << ": " << a.error.value_or("");
      } else {
        EXPECT_EQ(a.error, want) << where;
      }
      EXPECT_EQ(caller->reads(), 1u) << where;
      if (want == mismatch || want == bootstrap_only) {
        // Refused before its body: nothing was shown, opened, started or navigated.
        EXPECT_EQ(app_->dialogs().size(), dialogs) << where;
        EXPECT_EQ(app_->folder_titles().size(), pickers) << where;
        EXPECT_EQ(app_->opened().size(), opened) << where;
        EXPECT_EQ(app_->shutdowns.load(), shutdowns) << where;
        EXPECT_TRUE(caller->navigated().empty()) << where;
      }
    }
  }
  EXPECT_TRUE(app_->navigations().empty());
}

TEST_F(DispatchTest, WhatABodyThrowsBecomesItsAnswerInlineAndOnTheLane) {
  set_origin(kOrigin);
  // A web view whose URL cannot be asked for without a throw.
  struct ThrowingCaller final : CallerWindow {
    Result<std::string> url() override { throw std::runtime_error("web view gone"); }
    Result<void> navigate(const std::string&) override { return {}; }
  };
  for (const char* command : {"quit_app", "open_diagnostics_directory", "restart_sidecar"}) {
    std::promise<Result<std::string>> answered;
    auto future = answered.get_future();
    EXPECT_TRUE(dispatch_command(app_, CommandCall{command, json::Value::object(), std::make_shared<ThrowingCaller>(),
                                                   [&](Result<std::string> r) { answered.set_value(std::move(r)); }}));
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << command;
    auto r = future.get();
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error().message(), "command " + std::string(command) + " failed: web view gone");
  }
  EXPECT_EQ(app_->shutdowns.load(), 0);

  // A dialog that throws closes its confirmation: the next one is shown.
  app_->answer_dialog = [](const DialogRequest&) -> DialogAnswer { throw std::runtime_error("dialog gone"); };
  const std::string args = R"({"kind": "k", "id": "i", "fieldLabel": "Token"})";
  EXPECT_EQ(call("confirm_secret_reveal", args, kOrigin).error, "command confirm_secret_reveal failed: dialog gone");
  app_->answer_dialog = [](const DialogRequest&) { return DialogAnswer(0u); };
  EXPECT_EQ(call("confirm_secret_reveal", args, kOrigin).value, "true");
}

TEST_F(DispatchTest, AFullCommandLaneAnswersAtOnceAndLeavesInlineCommandsAlone) {
  // One thread and one waiting call.
  app_ = std::make_shared<testing::FakeHostApp>(tmp_ / "small", HostState{},
                                                shell::TaskPoolBounds{2, {16, 64}, {1, 1}});
  set_origin(kOrigin);
  {
    std::lock_guard lock(state().runtime_lock);
    state().runtime.webview_compatible = true;
  }
  // The folder picker stays open until the user cancels it.
  auto cancelled = std::make_shared<std::promise<void>>();
  auto cancel = cancelled->get_future().share();
  app_->answer_folder = [cancel](const std::string&) -> Result<std::optional<fs::path>> {
    cancel.wait_for(30s);
    return std::optional<fs::path>();
  };
  auto picking = start_call("select_project_directory", R"({"bootstrapOperationId": ")" + bootstrap_id() + "\"}",
                            kBootstrap);
  for (int i = 0; i < 1000 && app_->folder_titles().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(app_->folder_titles().size(), 1u);
  auto queued = start_call("confirm_secret_reveal", R"({"kind": "k", "id": "i", "fieldLabel": "Token"})", kOrigin);
  auto refused = start_call("restart_sidecar", "{}", kOrigin);
  ASSERT_EQ(refused.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(refused.get().error, kCommandsBusy);
  // The inline commands run where the call arrives.
  EXPECT_EQ(call("quit_app", "{}", kBootstrap).value, "null");
  EXPECT_EQ(queued.wait_for(100ms), std::future_status::timeout);

  app_->answer_dialog = [](const DialogRequest&) { return DialogAnswer(1u); };
  cancelled->set_value();
  ASSERT_EQ(picking.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(picking.get().value, "null");
  ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(queued.get().value, "false");
}

TEST_F(DispatchTest, ArgumentsAreCheckedBeforeTheBody) {
  set_origin(kOrigin);
  const std::string id = bootstrap_id();
  struct Case {
    const char* command;
    std::string args;
    std::string expected;
  };
  const Case cases[] = {
      {"dismiss_update", "{}", "invalid args `version` for command `dismiss_update`: missing required key version"},
      {"dismiss_update", R"({"version": 5})", "invalid args `version` for command `dismiss_update`: expected a string"},
      {"open_external_url", R"({"url": null})",
       "invalid args `url` for command `open_external_url`: missing required key url"},
      {"complete_bootstrap_check", R"({"compatible": true})",
       "invalid args `bootstrapOperationId` for command `complete_bootstrap_check`: missing required key "
       "bootstrapOperationId"},
      {"complete_bootstrap_check", R"({"bootstrapOperationId": "not-a-uuid", "compatible": true})",
       "invalid args `bootstrapOperationId` for command `complete_bootstrap_check`: expected a UUID string"},
      {"complete_bootstrap_check", R"({"bootstrapOperationId": ")" + id + R"(", "compatible": "yes"})",
       "invalid args `compatible` for command `complete_bootstrap_check`: expected a boolean"},
      {"retry_start_sidecar", R"({"replaceOccupiedPort": 1})",
       "invalid args `replaceOccupiedPort` for command `retry_start_sidecar`: expected a boolean"},
      {"confirm_secret_reveal", R"({"kind": "k", "id": "i"})",
       "invalid args `fieldLabel` for command `confirm_secret_reveal`: missing required key fieldLabel"},
      {"select_project_directory", R"({"bootstrapOperationId": 7})",
       "invalid args `bootstrapOperationId` for command `select_project_directory`: expected a UUID string"},
      // An optional argument may be absent or null; the body then runs.
      {"retry_start_sidecar", R"({"replaceOccupiedPort": null})", "no Desktop project is selected"},
      {"retry_start_sidecar", "{}", "no Desktop project is selected"},
      {"select_project_directory", R"({"bootstrapOperationId": null})", "Desktop sidecar is not running"},
  };
  for (const auto& c : cases) {
    const bool bootstrap_command =
        std::string(c.command) == "complete_bootstrap_check" || std::string(c.command) == "retry_start_sidecar";
    Answer a = call(c.command, c.args, bootstrap_command ? kBootstrap : "http://127.0.0.1:4100/");
    EXPECT_EQ(a.error, c.expected) << c.command << " " << c.args;
  }
}

TEST_F(DispatchTest, BootstrapCheckDecidesWhetherToStart) {
  fs::create_directories(tmp_ / "project");
  fs::create_directories(tmp_ / "gone");
  auto check = [&](const std::string& page, bool compatible) {
    return call("complete_bootstrap_check",
                R"({"bootstrapOperationId": ")" + bootstrap_id() + R"(", "compatible": )" +
                    (compatible ? "true" : "false") + "}",
                page);
  };
  auto webview_compatible = [&] {
    std::lock_guard lock(state().runtime_lock);
    return state().runtime.webview_compatible;
  };

  set_project(tmp_ / "project");
  // A web view that needs updating: the flag is stored and nothing starts.
  EXPECT_EQ(check(kBootstrap, false).value, "false");
  EXPECT_FALSE(webview_compatible());
  // A page opened to show a stop or a failure does not start the runtime.
  for (const char* mode : {"recovery", "stopping"}) {
    EXPECT_EQ(check(std::string(kBootstrap) + "?mode=" + mode + "&theme=graphite", true).value, "false") << mode;
    EXPECT_TRUE(webview_compatible());
  }
  // Any other mode starts it (here the start fails: there is no sidecar program).
  for (const char* mode : {"Recovery", "stopping%20", "other"}) {
    Answer a = check(std::string(kBootstrap) + "?mode=" + mode, true);
    EXPECT_FALSE(a.value) << mode;
    EXPECT_TRUE(a.error) << mode;
    std::lock_guard lock(state().runtime_lock);
    EXPECT_EQ(state().runtime.phase, RuntimePhase::kExited) << mode;
  }
  // Without an existing project there is nothing to start: false, not an error.
  set_project(std::nullopt);
  EXPECT_EQ(check(kBootstrap, true).value, "false");
  set_project(tmp_ / "gone");
  fs::remove(tmp_ / "gone");
  EXPECT_EQ(check(kBootstrap, true).value, "false");
  EXPECT_EQ(call("retry_start_sidecar", "{}", kBootstrap).error, "no Desktop project is selected");

  // A page of an earlier showing is refused and its flag is not stored.
  Answer stale = call("complete_bootstrap_check",
                      R"({"bootstrapOperationId": "00000000-0000-4000-8000-000000000000", "compatible": false})",
                      kBootstrap);
  EXPECT_EQ(stale.error, "stale bootstrap operation");
  EXPECT_TRUE(webview_compatible());
  // The id compares as a UUID, whatever the case of its digits.
  std::string upper = bootstrap_id();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(call("complete_bootstrap_check", R"({"bootstrapOperationId": ")" + upper + R"(", "compatible": false})",
                 kBootstrap)
                .value,
            "false");
}

TEST(FormQueryValue, DecodesTheFirstParameterOfThatName) {
  EXPECT_EQ(form_query_value("ovisk://localhost/index.html?mode=recovery&mode=stopping", "mode"), "recovery");
  EXPECT_EQ(form_query_value("ovisk://localhost/index.html?error=a+b%26c", "error"), "a b&c");
  EXPECT_EQ(form_query_value("ovisk://localhost/index.html?theme=x", "mode"), std::nullopt);
  EXPECT_EQ(form_query_value("ovisk://localhost/index.html", "mode"), std::nullopt);
  EXPECT_EQ(form_query_value("ovisk://localhost/index.html?mode", "mode"), "");
}

}  // namespace
}  // namespace ovisk::host
