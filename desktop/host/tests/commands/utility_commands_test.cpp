// The host utility commands and the secret-reveal confirmation as pages call them: quitting,
// dismissing an update version, opening links and the diagnostics folder, and the user's consent
// before a secret is shown.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif

#include "command_harness.h"
#include "commands/secret_reveal.h"
#include "commands/utility_commands.h"
#include "ovisk/platform/files.h"
#include "state/labels.h"
#include "state/pending_update.h"

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::kBootstrapPage;
using testing::kHealthyOrigin;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string quoted(const std::string& text) { return json::quote(text); }

// The threads this process has now.
std::size_t process_threads() {
#ifdef _WIN32
  std::size_t count = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
#else
  std::error_code ec;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task", ec), {}));
#endif
}

class UtilityCommandTest : public testing::CommandTest {
 protected:
  UtilityCommandTest() { set_origin(kHealthyOrigin); }

  void fill_pending_update() {
    std::lock_guard lock(state().pending_update_lock);
    state().pending_update = std::make_unique<PendingUpdate>();
  }
  bool has_pending_update() {
    std::lock_guard lock(state().pending_update_lock);
    return state().pending_update != nullptr;
  }
  std::optional<std::string> dismissed() {
    std::lock_guard lock(state().host_state_lock);
    return state().host_state.dismissed_update_version;
  }
  fs::path host_state_file() { return state().dirs.windows / kHostStateFileName; }
};

TEST_F(UtilityCommandTest, QuitStartsTheShutdownForTheBootstrapPageOnly) {
  EXPECT_EQ(call("quit_app", "{}", kHealthyOrigin).error, "command is only available to the bundled bootstrap");
  EXPECT_EQ(app_->shutdowns.load(), 0);
  EXPECT_EQ(call("quit_app", "{}", std::string(kBootstrapPage) + "?mode=recovery").value, "null");
  EXPECT_EQ(app_->shutdowns.load(), 1);
}

TEST_F(UtilityCommandTest, DismissUpdateSavesTheTrimmedVersionAndEmptiesThePendingUpdate) {
  const std::string invalid = "Desktop update version is invalid";
  struct Case {
    std::string version;
    std::optional<std::string> saved;  // nullopt: refused with `invalid`
  };
  const Case cases[] = {
      {"  1.4.0 \t", "1.4.0"},
      // Unicode white space: NBSP, EM SPACE, IDEOGRAPHIC SPACE, NEXT LINE.
      {"\u00a0\u2003v2.0-beta\u3000\u0085", "v2.0-beta"},
      {repeat("a", 128), repeat("a", 128)},
      {" " + repeat("a", 128) + " ", repeat("a", 128)},
      {repeat("a", 129), std::nullopt},
      // The limit counts bytes: 40 and 43 three-byte characters.
      {repeat("\u20ac", 40), repeat("\u20ac", 40)},
      {repeat("\u20ac", 43), std::nullopt},
      {"", std::nullopt},
      {" \u00a0\u3000\n", std::nullopt},
  };
  for (const auto& c : cases) {
    fill_pending_update();
    const std::optional<std::string> before = dismissed();
    Answer a = call("dismiss_update", "{\"version\": " + quoted(c.version) + "}", kHealthyOrigin);
    if (!c.saved) {
      EXPECT_EQ(a.error, invalid) << c.version;
      EXPECT_EQ(dismissed(), before) << c.version;
      EXPECT_TRUE(has_pending_update()) << c.version;
      continue;
    }
    ASSERT_EQ(a.value, "null") << c.version << ": " << a.error.value_or("");
    EXPECT_EQ(dismissed(), c.saved);
    EXPECT_FALSE(has_pending_update()) << c.version;
    auto file = platform::read_file(host_state_file());
    ASSERT_TRUE(file);
    auto saved = parse_host_state(*file);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->dismissed_update_version, c.saved);
  }
}

TEST_F(UtilityCommandTest, DismissUpdateThatCannotBeSavedChangesNothing) {
  ASSERT_EQ(call("dismiss_update", R"({"version": "1.0.0"})", kHealthyOrigin).value, "null");
  // The state file is replaced by a folder: the write fails.
  fs::remove(host_state_file());
  fs::create_directories(host_state_file() / "blocked");
  fill_pending_update();
  Answer a = call("dismiss_update", R"({"version": "2.0.0"})", kHealthyOrigin);
  ASSERT_TRUE(a.error);
  EXPECT_FALSE(a.error->empty());
  EXPECT_EQ(dismissed(), "1.0.0");
  EXPECT_TRUE(has_pending_update());
  EXPECT_TRUE(fs::is_directory(host_state_file()));
  // A page of another origin is refused before anything is read.
  EXPECT_EQ(call("dismiss_update", R"({"version": "3.0.0"})", "http://127.0.0.1:4101/").error,
            "command caller does not match the healthy Desktop origin");
}

TEST_F(UtilityCommandTest, ExternalUrlsOpenOnlyOverHttpInTheirNormalisedForm) {
  const std::string not_web = "external URL must use HTTP or HTTPS";
  const std::string invalid = "external URL is invalid";
  struct Case {
    std::string url;
    std::optional<std::string> opened;  // what the opener gets: the URL standard's reading
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"https://example.com/docs?q=1#top", "https://example.com/docs?q=1#top", {}},
      {"HTTPS://Example.COM:443", "https://example.com/", {}},
      {"http://example.com:8080/a/./b/../c", "http://example.com:8080/a/c", {}},
      {"http://example.com:/", "http://example.com/", {}},
      {"http://user:pw@example.com/", "http://user:pw@example.com/", {}},
      // Empty credentials go; a password's ':' and a user name's space are encoded.
      {"http://:@example.com/", "http://example.com/", {}},
      {"http://user:@example.com/", "http://user@example.com/", {}},
      {"http://u s:p:q@example.com/", "http://u%20s:p%3Aq@example.com/", {}},
      // What the address does not carry as it is goes percent-encoded, so a handler that gets it on
      // its command line reads one address.
      {"https://example.com/a\"b<c>?x=\"y\"&z='1'#\"f\"",
       "https://example.com/a%22b%3Cc%3E?x=%22y%22&z=%271%27#%22f%22", {}},
      {"https://example.com/a b?c d#e f", "https://example.com/a%20b?c%20d#e%20f", {}},
      {"https://example.com/caf\u00e9", "https://example.com/caf%C3%A9", {}},
      {"https://example.com/%41%zz", "https://example.com/%41%zz", {}},
      {"https://example.com#", "https://example.com/#", {}},
      // Leading and trailing controls and spaces go, and tabs and newlines wherever they are.
      {" \x01https://exa\tmple.com/a\nb\r?q\t#f \x1f ", "https://example.com/ab?q#f", {}},
      // In the path a backslash is a slash and "%2e" a dot; not in the query or the fragment.
      {"https://example.com/a\\b\\..\\c", "https://example.com/a/c", {}},
      {"https://example.com/a/%2e%2E/b/%2e", "https://example.com/b/", {}},
      {"https://example.com/?q=a\\b#c\\d", "https://example.com/?q=a\\b#c\\d", {}},
      // Hosts: percent-decoded, numbers read as IPv4, one trailing dot after an address dropped.
      {"http://ex%61mple.com/", "http://example.com/", {}},
      {"http://0x7f.1/", "http://127.0.0.1/", {}},
      {"http://1.2.3.4./", "http://1.2.3.4/", {}},
      {"http://[0:0::1]:8080/", "http://[::1]:8080/", {}},
      // Where the standard reads another address than the parser would, or none: refused.
      {"http://example.com\\@evil.com/", {}, invalid},
      {"https://example.com\\evil.com", {}, invalid},
      {"http:\\\\example.com\\", {}, invalid},
      {"https:example.com", {}, invalid},
      {"http:/path", {}, invalid},
      {"http://a@b@example.com/", {}, invalid},
      {"http://ex%7Cample.com/", {}, invalid},
      {"http://1.2.3.256/", {}, invalid},
      {"http://example.1/", {}, invalid},
      {"http://[::1%25eth0]/", {}, invalid},
      {"javascript:alert(1)", {}, not_web},
      {"file:///etc/passwd", {}, not_web},
      {"mailto:someone@example.com", {}, not_web},
      {"ftp://example.com/file", {}, not_web},
      {"/relative/path", {}, invalid},
      {"example.com", {}, invalid},
      {"", {}, invalid},
      {"https://exa mple.com/", {}, invalid},
  };
  for (const auto& c : cases) {
    const std::size_t opened_before = app_->opened().size();
    Answer a = call("open_external_url", "{\"url\": " + quoted(c.url) + "}", kHealthyOrigin);
    EXPECT_EQ(a.error, c.error) << c.url;
    const auto opened = app_->opened();
    if (c.opened) {
      EXPECT_EQ(a.value, "null") << c.url;
      ASSERT_EQ(opened.size(), opened_before + 1) << c.url;
      EXPECT_EQ(opened.back(), *c.opened) << c.url;
    } else {
      EXPECT_EQ(opened.size(), opened_before) << c.url;
    }
  }
  // The opener's own failure is the answer.
  app_->opener_error = "no handler for https";
  EXPECT_EQ(call("open_external_url", R"({"url": "https://example.com/"})", kHealthyOrigin).error,
            "no handler for https");
  // Only the healthy origin may ask.
  EXPECT_EQ(call("open_external_url", R"({"url": "https://example.com/"})", kBootstrapPage).error,
            "command caller does not match the healthy Desktop origin");
}

TEST_F(UtilityCommandTest, DiagnosticsOpenTheLogsFolderForEitherPage) {
  const std::string logs = platform::path_text(state().dirs.logs);
  set_origin(std::nullopt);
  // The bootstrap page while no runtime runs.
  EXPECT_EQ(call("open_diagnostics_directory", "{}", kBootstrapPage).value, "null");
  EXPECT_EQ(call("open_diagnostics_directory", "{}", kHealthyOrigin).error, "the Desktop sidecar is not healthy");
  set_origin(kHealthyOrigin);
  EXPECT_EQ(call("open_diagnostics_directory", "{}", "http://127.0.0.1:4100/settings").value, "null");
  EXPECT_EQ(app_->opened(), (std::vector<std::string>{logs, logs}));
  app_->opener_error = "the file browser is missing";
  EXPECT_EQ(call("open_diagnostics_directory", "{}", kBootstrapPage).error, "the file browser is missing");
}

TEST(SecretRevealMessage, NamesTheFieldInTheUiLanguage) {
  const std::pair<std::string, std::string> cases[] = {
      {"en", "Show the value of API key?"},
      {"zh", "显示 API key 的值？"},
      {"es", "¿Mostrar el valor de API key?"},
      {"fr", "Afficher la valeur de API key ?"},
      {"de", "Den Wert von API key anzeigen?"},
      {"ja", "API key の値を表示しますか？"},
      {"pt", "Mostrar o valor de API key?"},
      {"de-DE", "Show the value of API key?"},
      {"ko", "Show the value of API key?"},
      {"", "Show the value of API key?"},
  };
  for (const auto& [language, message] : cases) EXPECT_EQ(secret_reveal_message(language, "API key"), message);
  // The label goes in unchanged: neither a format nor markup.
  EXPECT_EQ(secret_reveal_message("en", "<b>%s</b> {}"), "Show the value of <b>%s</b> {}?");
}

TEST_F(UtilityCommandTest, SecretRevealChecksItsLimitsAndAnswersOnlyOkWithTrue) {
  const std::string invalid = "secret field description is invalid";
  auto args = [](const std::string& kind, const std::string& id, const std::string& label) {
    return "{\"kind\": " + quoted(kind) + ", \"id\": " + quoted(id) + ", \"fieldLabel\": " + quoted(label) + "}";
  };
  struct Case {
    std::string kind, id, label;
    bool valid;
  };
  const Case cases[] = {
      {repeat("k", 64), repeat("i", 128), repeat("l", 128), true},
      {"", "", "x", true},
      {repeat("\u20ac", 21), "id", repeat("\u20ac", 42), true},  // 63 and 126 bytes
      {repeat("k", 65), "id", "label", false},
      {"kind", repeat("i", 129), "label", false},
      {"kind", "id", repeat("l", 129), false},
      {"kind", "id", repeat("\u20ac", 43), false},
      {"kind", "id", "", false},
      // The dialog would read the label only up to a NUL and name another field.
      {"kind", "id", std::string("API\0key", 7), false},
      {"kind", "id", std::string("\0", 1), false},
  };
  app_->answer_dialog = [](const DialogRequest&) { return DialogAnswer(0u); };
  for (const auto& c : cases) {
    const std::size_t dialogs_before = app_->dialogs().size();
    Answer a = call("confirm_secret_reveal", args(c.kind, c.id, c.label), kHealthyOrigin);
    if (c.valid) {
      EXPECT_EQ(a.value, "true") << c.label;
      EXPECT_EQ(app_->dialogs().size(), dialogs_before + 1);
    } else {
      EXPECT_EQ(a.error, invalid) << c.kind << " " << c.id << " " << c.label;
      EXPECT_EQ(app_->dialogs().size(), dialogs_before);
    }
  }
  const auto dialog = app_->dialogs().front();
  EXPECT_EQ(dialog.title, label("en", "reveal_secret"));
  EXPECT_EQ(dialog.message, "Show the value of " + repeat("l", 128) + "?");
  EXPECT_TRUE(dialog.buttons.empty()) << "the platform's own OK and Cancel";

  // OK is the first button; Cancel, or closing the dialog, is no consent.
  const std::pair<DialogAnswer, std::string> answers[] = {{0u, "true"}, {1u, "false"}, {std::nullopt, "false"}};
  for (const auto& [answer, expected] : answers) {
    app_->answer_dialog = [answer = answer](const DialogRequest&) { return answer; };
    EXPECT_EQ(call("confirm_secret_reveal", args("k", "i", "API key"), kHealthyOrigin).value, expected);
  }
  // Another port on the loopback host is refused before any dialog.
  const std::size_t dialogs_before = app_->dialogs().size();
  EXPECT_EQ(call("confirm_secret_reveal", args("k", "i", "API key"), "http://127.0.0.1:4101/").error,
            "command caller does not match the healthy Desktop origin");
  EXPECT_EQ(app_->dialogs().size(), dialogs_before);
}

TEST_F(UtilityCommandTest, OneSecretRevealDialogAtATimeHoweverManyCallsCome) {
  constexpr int kCalls = 10'000;
  const std::size_t threads_before = process_threads();
  // The first dialog stays open until the user answers it, after all the other calls.
  struct User {
    std::mutex lock;
    std::condition_variable changed;
    bool answer = false;
  };
  auto user = std::make_shared<User>();
  app_->answer_dialog = [user](const DialogRequest&) -> DialogAnswer {
    std::unique_lock l(user->lock);
    user->changed.wait_for(l, 60s, [&] { return user->answer; });
    return 0u;
  };
  const std::string args = R"({"kind": "env", "id": "1", "fieldLabel": "Token"})";
  auto first = start_call("confirm_secret_reveal", args, kHealthyOrigin);
  for (int i = 0; i < 1000 && app_->dialogs().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(app_->dialogs().size(), 1u);

  std::vector<std::future<Answer>> later;
  later.reserve(kCalls - 1);
  for (int i = 1; i < kCalls; ++i) later.push_back(start_call("confirm_secret_reveal", args, kHealthyOrigin));
  std::map<std::string, int> answers;
  for (auto& f : later) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    Answer a = f.get();
    ++answers[a.error ? *a.error : "value " + a.value.value_or("")];
  }
  const std::size_t threads_during = process_threads();
  // Each is refused without a dialog: the one on the screen, or a full command lane.
  int refused = 0;
  for (const auto& [answer, count] : answers) {
    EXPECT_TRUE(answer == kSecretRevealActive || answer == kCommandsBusy) << answer;
    refused += count;
  }
  EXPECT_EQ(refused, kCalls - 1);
  EXPECT_EQ(app_->dialogs().size(), 1u);
  EXPECT_LE(threads_during, threads_before + shell::TaskPoolBounds{}.commands.threads);
  std::printf("%d calls: threads %zu before, %zu with the dialog open; %d refused as already active, %d as busy\n",
              kCalls, threads_before, threads_during, answers[kSecretRevealActive], answers[kCommandsBusy]);

  // Another command is answered while the dialog is open.
  EXPECT_EQ(call("select_project_directory", "{}", kHealthyOrigin).error, "Desktop sidecar is not running");
  {
    std::lock_guard l(user->lock);
    user->answer = true;
  }
  user->changed.notify_all();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get().value, "true");
  // Once it is answered the next confirmation is shown.
  EXPECT_EQ(call("confirm_secret_reveal", args, kHealthyOrigin).value, "true");
  EXPECT_EQ(app_->dialogs().size(), 2u);
}

}  // namespace
}  // namespace ovisk::host
