// The command handler as pages meet it: which names it knows, the named arguments, the two caller
// checks with their texts, and the start decisions of the bootstrap check.
#include <gtest/gtest.h>

#include "command_harness.h"
#include "lib/labels.h"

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
