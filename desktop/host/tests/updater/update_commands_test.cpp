// check_update and download_update as a page calls them, against the local HTTPS feed: the
// answers, the slot after each call, and the label text for every failure.
#include "commands/update_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "../fake_host_app.h"
#include "../sidecar/pipe_pair.h"
#include "ovisk/platform/https.h"
#include "sidecar/sidecar_process.h"
#include "state/labels.h"
#include "update_feed_fixture.h"

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;
using testing::update_feed;

// The same text serves as the runtime's origin and as every FakeCaller's URL, so each command
// arrives from a page whose address equals the running runtime's origin.
constexpr const char* kOrigin = "http://127.0.0.1:4100/";
// Generation given to the sidecar and to the control pipe reader; set_slot with kGeneration - 1
// makes an entry that belongs to another run.
constexpr std::uint64_t kGeneration = 7;

// Stands in for the page's window: it reports one fixed URL and accepts every navigate without
// doing anything.
class FakeCaller final : public CallerWindow {
 public:
  explicit FakeCaller(std::string url) : url_(std::move(url)) {}
  Result<std::string> url() override { return url_; }
  Result<void> navigate(const std::string&) override { return {}; }

 private:
  std::string url_;
};

// Builds an expected answer through the same serializer the commands use, with the current version
// fixed at "0.18.0"; a null latest or notes leaves that field unset.
std::string status_json(bool available, const char* latest, const char* notes, const char* phase) {
  DesktopUpdateStatus s{available, "0.18.0", {}, {}, phase};
  if (latest) s.latest_version = latest;
  if (notes) s.notes = notes;
  return serialize_update_status(s);
}

class UpdateCommandsTest : public ::testing::Test {
 protected:
  // Installs a sidecar with kGeneration on port 4100 and marks the runtime running at kOrigin, so
  // the commands see a live run; the other pipe end is kept in peer_ for the fixture's lifetime,
  // and every test starts on the newer.json feed.
  UpdateCommandsTest() : app_(std::make_shared<testing::FakeHostApp>(tmp_.path())) {
    auto pair = testing::make_pipe_pair();
    peer_.emplace(std::move(pair.peer));
    // The host end is duplicated so the reader gets its own handle next to the one moved into
    // start_control_pipe_reader.
    auto reader = pair.host.duplicate();
    auto ends = start_control_pipe_reader(std::move(pair.host), std::move(*reader), kGeneration);
    auto& state = *app_->state();
    state.sidecar = std::make_unique<SidecarProcess>(std::move(*ends), kGeneration, ProcessGuard{}, 4100);
    state.runtime.phase = RuntimePhase::kRunning;
    state.runtime.origin = kOrigin;
    use_feed("/feeds/newer.json");
  }
  // The body runs before any member is destroyed, so the sidecar is released while peer_ and app_
  // still exist.
  ~UpdateCommandsTest() override { app_->state()->sidecar.reset(); }

  // Replaces the host's updater settings; every later call reads the feed named here.
  void use_feed(const std::string& path) { app_->updater = update_feed().settings(path); }
  // A feed path whose requests the server counts under a token of this test.
  std::string counted(const std::string& path) {
    // Each call makes a fresh token, so feed_hits counts only the requests made since the latest
    // counted().
    token_ = platform::new_uuid_v4();
    return "/c/" + token_ + path;
  }
  // Asks the server for the count under token_; -1 means the request itself failed.
  int feed_hits() {
    auto response = platform::https_get(
        {update_feed().url("/__hits/" + token_), {}, 100, update_feed().ca_pem, UpdateTransferLimits{}.feed});
    return response ? std::stoi(response->body) : -1;
  }

  // The answer as the page gets it: the JSON text, or "error: " and the text.
  std::string call(const std::string& command) {
    // The promise is shared because the callback is copied into the CommandCall and may run on
    // another thread after call() has moved on; whichever side finishes last frees it.
    auto reply = std::make_shared<std::promise<Result<std::string>>>();
    auto future = reply->get_future();
    EXPECT_TRUE(dispatch_command(app_, CommandCall{command, json::Value::object(), std::make_shared<FakeCaller>(kOrigin),
                                                   [reply](Result<std::string> r) { reply->set_value(std::move(r)); }}));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready) << command;
    auto r = future.get();
    // A failure becomes "error: " plus its message, the same form as `failed`, so each test
    // compares a single string.
    return r ? *r : "error: " + r.error().message();
  }

  // The slot: "empty", or the phase's name with "+bytes" when it holds an archive.
  std::string slot() {
    // Read under pending_update_lock, the lock set_slot also takes when it replaces the entry.
    auto& state = *app_->state();
    std::lock_guard lock(state.pending_update_lock);
    if (!state.pending_update) return "empty";
    return std::string(pending_update_phase_name(state.pending_update->phase)) +
           (state.pending_update->artifact ? "+bytes" : "");
  }
  // Puts an entry straight into the slot with a fresh operation id; a checking entry has no update
  // record, and any other phase gets version 0.19.0 pointing at the feed's archive.
  void set_slot(PendingUpdatePhase phase, std::uint64_t generation) {
    auto entry = std::make_unique<PendingUpdate>();
    entry->operation_id = platform::new_uuid_v4();
    entry->sidecar_generation = generation;
    entry->phase = phase;
    if (phase != PendingUpdatePhase::kChecking) {
      entry->update = UpdateRecord{"0.19.0", "n", {}, update_feed().url("/update.nsis.zip"), "x"};
    }
    std::lock_guard lock(app_->state()->pending_update_lock);
    app_->state()->pending_update = std::move(entry);
  }
  // A null version clears the dismissed version.
  void dismiss(const char* version) {
    std::lock_guard lock(app_->state()->host_state_lock);
    app_->state()->host_state.dismissed_update_version =
        version ? std::optional<std::string>(version) : std::nullopt;
  }

  // Declared before `failed`, which is built from it; members are initialised in declaration
  // order.
  const std::string label_text{label("en", "update_recovery_failed")};
  const std::string failed = "error: " + label_text;
  // Declared before app_ because app_'s initializer reads tmp_.path().
  testing::TempDir tmp_;
  std::shared_ptr<testing::FakeHostApp> app_;
  std::optional<platform::PipeConnection> peer_;
  std::string token_;
};

TEST_F(UpdateCommandsTest, CheckThenDownloadReachDownloadedWithTheVerifiedBytes) {
  // Counted so the test can prove the second check made no request.
  use_feed(counted("/feeds/newer.json"));
  const std::string available = status_json(true, "0.19.0", "Test notes", "available");
  EXPECT_EQ(call("check_update"), available);
  // One check per entry: the second answers what the first found without asking the feed.
  EXPECT_EQ(call("check_update"), available);
  EXPECT_EQ(feed_hits(), 1);
  EXPECT_EQ(call("download_update"), status_json(true, "0.19.0", "Test notes", "downloaded"));
  EXPECT_EQ(slot(), "downloaded+bytes");
  {
    std::lock_guard lock(app_->state()->pending_update_lock);
    const auto& bytes = *app_->state()->pending_update->artifact;
    const std::string archive = update_feed().file("files/update.nsis.zip");
    // The bytes held in the slot must match the archive file in the feed's directory byte for
    // byte.
    EXPECT_TRUE(std::ranges::equal(bytes, std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size())));
  }
  // A downloaded entry answers its status again without a new download.
  EXPECT_EQ(call("download_update"), status_json(true, "0.19.0", "Test notes", "downloaded"));
  // After a download, check_update keeps the entry and answers its downloaded status.
  EXPECT_EQ(call("check_update"), status_json(true, "0.19.0", "Test notes", "downloaded"));
}

TEST_F(UpdateCommandsTest, CheckAnswersAndTheSlotAfterIt) {
  const std::string idle = status_json(false, nullptr, nullptr, "idle");
  struct Case {
    const char* feed;
    const char* dismissed;
    std::string answer;
    std::string slot;
  };
  // The dismissed version hides an update only when it equals the feed's version: "0.19.0" gives
  // idle and an empty slot, "0.18.5" does not. A 204 answer counts as no update, while a 500, a
  // feed without the platform or a feed that is not JSON fail with the label.
  const std::vector<Case> cases = {
      {"/feeds/newer.json", nullptr, status_json(true, "0.19.0", "Test notes", "available"), "available"},
      {"/feeds/legacy.json", nullptr, status_json(true, "0.19.0", "Test notes", "available"), "available"},
      {"/feeds/newer.json", "0.19.0", idle, "empty"},
      {"/feeds/newer.json", "0.18.5", status_json(true, "0.19.0", "Test notes", "available"), "available"},
      {"/feeds/same.json", nullptr, idle, "empty"},
      {"/feeds/older.json", nullptr, idle, "empty"},
      {"/status/204", nullptr, idle, "empty"},
      {"/status/500", nullptr, failed, "empty"},
      {"/feeds/missing-platform.json", nullptr, failed, "empty"},
      {"/feeds/not-json.json", nullptr, failed, "empty"},
  };
  for (const auto& c : cases) {
    // Cleared first, since an entry left by the previous case would answer the check without
    // asking the feed.
    clear_pending_update(*app_->state());
    dismiss(c.dismissed);
    use_feed(c.feed);
    EXPECT_EQ(call("check_update"), c.answer) << c.feed;
    EXPECT_EQ(slot(), c.slot) << c.feed;
  }
}

TEST_F(UpdateCommandsTest, ADismissedOrAbsentUpdateLeavesNoEntrySoTheNextCheckAsksAgain) {
  dismiss("0.19.0");
  use_feed(counted("/feeds/newer.json"));
  EXPECT_EQ(call("check_update"), status_json(false, nullptr, nullptr, "idle"));
  EXPECT_EQ(call("check_update"), status_json(false, nullptr, nullptr, "idle"));
  // Two hits for two checks: an idle answer leaves no entry to reuse.
  EXPECT_EQ(feed_hits(), 2);
  // An entry found before the version was dismissed is dropped by the next check.
  dismiss(nullptr);
  EXPECT_EQ(call("check_update"), status_json(true, "0.19.0", "Test notes", "available"));
  dismiss("0.19.0");
  EXPECT_EQ(call("check_update"), status_json(false, nullptr, nullptr, "idle"));
  EXPECT_EQ(slot(), "empty");
  // A client that cannot be created leaves no entry either.
  dismiss(nullptr);
  // A plain-http feed URL with the feed's key and no CA.
  app_->updater = UpdaterSettings{{"http://localhost/"}, update_feed().pubkey, {}};
  EXPECT_EQ(call("check_update"), failed);
  EXPECT_EQ(slot(), "empty");
}

TEST_F(UpdateCommandsTest, AFailedDownloadAnswersTheLabelAndLeavesTheUpdateAvailable) {
  // Each feed passes the check but fails at download, and the slot stays available, so the next
  // download tries again.
  for (const char* feed : {"/feeds/tampered.json", "/feeds/other-key.json", "/feeds/changed-comment.json",
                           "/feeds/archive-missing.json"}) {
    clear_pending_update(*app_->state());
    use_feed(feed);
    ASSERT_EQ(call("check_update"), status_json(true, "0.19.0", "Test notes", "available")) << feed;
    EXPECT_EQ(call("download_update"), failed) << feed;
    EXPECT_EQ(slot(), "available") << feed;
    // And it can be tried again.
    EXPECT_EQ(call("download_update"), failed) << feed;
    EXPECT_EQ(slot(), "available") << feed;
  }
}

TEST_F(UpdateCommandsTest, CommandsRefuseWhatTheSlotOrTheRuntimeDoesNotAllow) {
  struct Case {
    const char* name;
    std::optional<PendingUpdatePhase> phase;
    std::uint64_t generation;
    RuntimePhase runtime;
    const char* command;
    std::string answer_phase;  // the status phase answered, or "failed"
    std::string slot;
  };
  using P = PendingUpdatePhase;
  // The downloading case carries another generation yet answers its phase and keeps it, while the
  // last case shows a check replacing another generation's downloaded entry with a fresh available
  // one.
  const std::vector<Case> cases = {
      {"download without entry", std::nullopt, kGeneration, RuntimePhase::kRunning, "download_update", "failed", "empty"},
      {"download while checking", P::kChecking, kGeneration, RuntimePhase::kRunning, "download_update", "failed",
       "checking"},
      {"download while installing", P::kInstalling, kGeneration, RuntimePhase::kRunning, "download_update",
       "failed", "installing"},
      {"download for another generation", P::kAvailable, kGeneration - 1, RuntimePhase::kRunning,
       "download_update", "failed", "available"},
      {"download while downloading", P::kDownloading, kGeneration - 1, RuntimePhase::kRunning, "download_update",
       "downloading", "downloading"},
      {"check while checking", P::kChecking, kGeneration, RuntimePhase::kRunning, "check_update", "checking",
       "checking"},
      {"check while stopped", P::kAvailable, kGeneration, RuntimePhase::kStopped, "check_update", "failed",
       "available"},
      {"download while updating", P::kAvailable, kGeneration, RuntimePhase::kUpdating, "download_update", "failed",
       "available"},
      {"check drops another generation's entry", P::kDownloaded, kGeneration - 1, RuntimePhase::kRunning,
       "check_update", "available", "available"},
  };
  for (const auto& c : cases) {
    clear_pending_update(*app_->state());
    if (c.phase) set_slot(*c.phase, c.generation);
    app_->state()->runtime.phase = c.runtime;
    const std::string answer = call(c.command);
    // Only the phase is checked for answers that are not failures, because the rest of the JSON
    // depends on the entry.
    if (c.answer_phase == "failed") {
      EXPECT_EQ(answer, failed) << c.name;
    } else {
      EXPECT_NE(answer.find("\"phase\":\"" + c.answer_phase + "\""), std::string::npos) << c.name << ": " << answer;
    }
    EXPECT_EQ(slot(), c.slot) << c.name;
  }
  // Restored so the fixture ends with a running runtime.
  app_->state()->runtime.phase = RuntimePhase::kRunning;
}

TEST_F(UpdateCommandsTest, OperationsStayCurrentOnlyForTheirRunAndEntry) {
  set_slot(PendingUpdatePhase::kAvailable, kGeneration);
  auto& state = *app_->state();
  const std::string id = state.pending_update->operation_id;
  // Current only while id, generation and a running runtime all match; each following line breaks
  // one of the three.
  EXPECT_TRUE(is_update_operation_current(state, id, kGeneration));
  EXPECT_FALSE(is_update_operation_current(state, platform::new_uuid_v4(), kGeneration));
  EXPECT_FALSE(is_update_operation_current(state, id, kGeneration + 1));
  state.runtime.phase = RuntimePhase::kClosePrepared;
  EXPECT_FALSE(is_update_operation_current(state, id, kGeneration));
  state.runtime.phase = RuntimePhase::kRunning;
  // The three clears.
  clear_pending_update_if_operation(state, platform::new_uuid_v4());
  EXPECT_EQ(slot(), "available");
  clear_pending_update_if_operation(state, id);
  EXPECT_EQ(slot(), "empty");
  set_slot(PendingUpdatePhase::kInstalling, kGeneration);
  // An installing entry survives this clear; a downloaded one, a few lines on, does not.
  clear_pending_update_unless_installing(state);
  EXPECT_EQ(slot(), "installing");
  clear_pending_update(state);
  EXPECT_EQ(slot(), "empty");
  set_slot(PendingUpdatePhase::kDownloaded, kGeneration);
  clear_pending_update_unless_installing(state);
  EXPECT_EQ(slot(), "empty");
}

TEST_F(UpdateCommandsTest, ASlowFeedOrArchiveEndsOnTheFailureRoad) {
  // The low-speed rule shortened to one second, the feed's deadline to two.
  app_->transfer_limits.feed = {5s, 1024, 1s, 2s};
  // The archive has the same speed rule but no overall deadline.
  app_->transfer_limits.archive = {5s, 1024, 1s, std::nullopt};
  use_feed(counted("/slow/2/feeds/newer.json"));
  EXPECT_EQ(call("check_update"), failed);
  EXPECT_EQ(slot(), "empty");
  // No entry stays "checking": the next check asks the feed again.
  EXPECT_EQ(call("check_update"), failed);
  // Two hits for two failed checks, since a failure leaves no checking entry behind.
  EXPECT_EQ(feed_hits(), 2);
  EXPECT_EQ(slot(), "empty");

  use_feed("/feeds/archive-trickle.json");
  const std::string available = status_json(true, "0.19.0", "Test notes", "available");
  ASSERT_EQ(call("check_update"), available);
  EXPECT_EQ(call("download_update"), failed);
  EXPECT_EQ(slot(), "available");
  // The failed download kept the available entry, so this check answers from it.
  EXPECT_EQ(call("check_update"), available);
}

TEST_F(UpdateCommandsTest, AnExceptionTakesTheCommandsFailureRoad) {
  use_feed(counted("/feeds/newer.json"));
  const std::string available = status_json(true, "0.19.0", "Test notes", "available");
  // Makes the update transfer fail with this exception, which the command turns into the label
  // answer.
  app_->update_transfer_fault = "std::bad_alloc";
  EXPECT_EQ(call("check_update"), failed);
  EXPECT_EQ(slot(), "empty");
  app_->update_transfer_fault.reset();
  EXPECT_EQ(call("check_update"), available);
  // One hit after two checks: the check with the fault made no request to the feed.
  EXPECT_EQ(feed_hits(), 1);

  app_->update_transfer_fault = "std::bad_alloc";
  EXPECT_EQ(call("download_update"), failed);
  // A throwing download keeps the available entry, and the next download succeeds from it.
  EXPECT_EQ(slot(), "available");
  app_->update_transfer_fault.reset();
  EXPECT_EQ(call("download_update"), status_json(true, "0.19.0", "Test notes", "downloaded"));
  EXPECT_EQ(slot(), "downloaded+bytes");
}

// Keys are always written in this order; strings are escaped as JSON, and an entry with no update
// record answers available false with null version and notes.
TEST(UpdateStatus, IsWrittenWithItsFiveKeysInOrder) {
  EXPECT_EQ(serialize_update_status(idle_update_status()),
            R"({"available":false,"currentVersion":"0.18.0","latestVersion":null,"notes":null,"phase":"idle"})");
  PendingUpdate entry;
  entry.update = UpdateRecord{"1.0.0-beta", "line\n\"quoted\"", {}, "https://x.test/a", "s"};
  entry.phase = PendingUpdatePhase::kDownloading;
  EXPECT_EQ(serialize_update_status(update_status_from_pending(entry)),
            R"({"available":true,"currentVersion":"0.18.0","latestVersion":"1.0.0-beta","notes":"line\n\"quoted\"","phase":"downloading"})");
  entry.update.reset();
  entry.phase = PendingUpdatePhase::kChecking;
  EXPECT_EQ(serialize_update_status(update_status_from_pending(entry)),
            R"({"available":false,"currentVersion":"0.18.0","latestVersion":null,"notes":null,"phase":"checking"})");
}

}  // namespace
}  // namespace ovisk::host
