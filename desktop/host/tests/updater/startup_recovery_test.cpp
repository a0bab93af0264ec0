/*
 * Tests for startup recovery of a Windows update attempt. Each test gets its own family folder
 * with a windows folder inside, and writes a marker plus a staging folder under "updates". It then
 * calls recover_windows_update_at_startup with chosen arguments and a running version, and checks
 * three things: the returned report text, the marker's bytes or phase, and the clean-ups passed to
 * the callback. The callback only collects the clean-ups, so a test runs cleanup_completed_update
 * itself when and how it wants. That second call removes files only once the recorded helper is
 * known to have ended.
 */
#include "updater/startup_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "ovisk/platform/files.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"
#include "state/labels.h"
#include "windows_update/process_identity.h"
#include "windows_update/remove_tree.h"
#include "windows_update/update_attempt.h"

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;
using windows_update::UpdateAttempt;
using windows_update::UpdateAttemptPhase;

// The marker's target_version is kVersion, so starting with kVersion as the running version is
// what makes a start count as the confirmation of this attempt.
constexpr char kId[] = "3f2b8c1e-7d4a-4e5b-9c6d-0a1b2c3d4e5f";
constexpr char kVersion[] = "0.18.1";
// An id that names no process on either system.
constexpr std::uint32_t kNoSuchPid = 0x7FFFFFF0;

class StartupRecoveryTest : public ::testing::Test {
 protected:
  // Each test gets a fresh uuid-named family folder under the canonicalised temp path, so marker
  // paths compared in the tests match what recovery computes.
  void SetUp() override {
    auto tmp = platform::canonicalize(fs::temp_directory_path());
    ASSERT_TRUE(tmp);
    dirs_.family = *tmp / ("ovisk-recovery-" + platform::new_uuid_v4());
    dirs_.windows = dirs_.family / "windows";
    ASSERT_TRUE(platform::create_dir_all(dirs_.windows));
  }
  void TearDown() override {
    // Removes the whole family folder through its parent without following links, and fails the
    // test if anything is left behind.
    EXPECT_TRUE(windows_update::remove_tree_without_links(dirs_.family.parent_path(), dirs_.family.filename()));
  }

  // A record with its staging folder inside "updates" beside the marker.
  UpdateAttempt record_in(const fs::path& dir, UpdateAttemptPhase phase) {
    // The staging folder holds an empty helper file; its path in helper_executable_path places the
    // attempt inside "updates" beside the marker, as clean-up expects.
    const fs::path staging = dir / "updates" / kId;
    EXPECT_TRUE(platform::create_dir_all(staging));
    auto helper = platform::OutputFile::open(staging / "ovisk-desktop-updater.exe", platform::OutputFile::Mode::kTruncate);
    EXPECT_TRUE(helper);
    UpdateAttempt a;
    a.attempt_id = kId;
    a.source_version = "0.18.0";
    a.target_version = kVersion;
    a.helper_executable_path = staging / "ovisk-desktop-updater.exe";
    // A pid that names no process, plus creation time 1, lets cleanup_completed_update treat the
    // helper as already gone. The error "earlier" lets the completing case check that completion
    // clears it.
    a.helper_pid = kNoSuchPid;
    a.helper_creation_time = 1;
    a.phase = phase;
    a.error = "earlier";
    return a;
  }
  fs::path write_marker(const fs::path& dir, UpdateAttempt record) {
    fs::path marker = dir / std::string(windows_update::kUpdateMarkerFileName);
    EXPECT_TRUE(windows_update::write_update_marker(marker, record));
    return marker;
  }
  // The program name goes in first as argv[0], so the cases list only the real options. The
  // callback only records each CompletedUpdate and runs nothing.
  Result<std::optional<std::string>> recover(std::vector<std::string> args, std::string version = kVersion) {
    args.insert(args.begin(), "ovisk-desktop");
    return recover_windows_update_at_startup(dirs_, args, version, "de",
                                             [this](CompletedUpdate u) { cleanups_.push_back(std::move(u)); });
  }
  // The expected report is the "de" label "update_recovery_failed", the same language passed to
  // recovery.
  std::string report() const { return std::string(label("de", "update_recovery_failed")); }

  ProductFamilyDirs dirs_;
  std::vector<CompletedUpdate> cleanups_;
};

TEST_F(StartupRecoveryTest, NoMarkerIsNothingToDo) {
  auto recovered = recover({"--desktop-update-attempt", kId});
  ASSERT_TRUE(recovered) << recovered.error().chain();
  EXPECT_EQ(*recovered, std::nullopt);
  EXPECT_TRUE(cleanups_.empty());
}

TEST_F(StartupRecoveryTest, ConfirmsOnlyTheAttemptItWasStartedFor) {
  const std::vector<std::string> confirm = {"--a", "--desktop-update-attempt", kId, "--desktop-update-recovery", "x"};
  struct Case {
    const char* name;
    UpdateAttemptPhase phase;
    std::vector<std::string> args;
    std::string version;
    bool completes;  // else: reported, unchanged, no clean-up
    // cleans defaults to completes; only "plain start after completion" sets it apart, since it
    // cleans without completing anything.
    bool cleans = completes;
  };
  const Case cases[] = {
      {"confirmation", UpdateAttemptPhase::kHandoffPending, confirm, kVersion, true},
      {"another attempt id", UpdateAttemptPhase::kHandoffPending, {"--desktop-update-attempt", "other"}, kVersion, false},
      {"another version", UpdateAttemptPhase::kHandoffPending, confirm, "0.18.0", false},
      {"installer still running", UpdateAttemptPhase::kInstallerRunning, confirm, kVersion, false},
      {"already complete", UpdateAttemptPhase::kComplete, confirm, kVersion, false},
      {"option without value", UpdateAttemptPhase::kHandoffPending, {kId, "--desktop-update-attempt"}, kVersion, false},
      {"recovery start after a failure", UpdateAttemptPhase::kFailed, {"--desktop-update-recovery", kId}, kVersion, false},
      {"plain start while handing over", UpdateAttemptPhase::kHandoffPending, {}, kVersion, false},
      {"plain start after completion", UpdateAttemptPhase::kComplete, {}, kVersion, false, true},
      {"plain start after completion on another version", UpdateAttemptPhase::kComplete, {}, "0.18.0", false},
      {"prepared", UpdateAttemptPhase::kPrepared, {}, kVersion, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cleanups_.clear();
    // Every case overwrites the single marker and recreates the staging folder, so no case sees
    // the outcome of the one before.
    const fs::path marker = write_marker(dirs_.windows, record_in(dirs_.windows, c.phase));
    const std::string before = *platform::read_file(marker);
    auto recovered = recover(c.args, c.version);
    ASSERT_TRUE(recovered) << recovered.error().chain();
    // A start is reported only when it neither completes the attempt nor hands over a clean-up;
    // every other outcome returns no text.
    const bool reported = !c.completes && !c.cleans;
    EXPECT_EQ(*recovered, reported ? std::optional(report()) : std::nullopt);
    auto after = windows_update::read_update_marker(marker);
    ASSERT_TRUE(after);
    if (c.completes) {
      EXPECT_EQ(after->phase, UpdateAttemptPhase::kComplete);
      EXPECT_EQ(after->error, std::nullopt);
    } else {
      // Comparing raw bytes proves the marker was not rewritten at all, not merely left with the
      // same phase.
      EXPECT_EQ(*platform::read_file(marker), before);
    }
    ASSERT_EQ(cleanups_.size(), c.cleans ? 1u : 0u);
    if (c.cleans) {
      EXPECT_EQ(cleanups_[0].attempt_id, kId);
      EXPECT_EQ(cleanups_[0].marker, marker);
      EXPECT_EQ(cleanups_[0].helper_pid, kNoSuchPid);
    }
  }
}

TEST_F(StartupRecoveryTest, MarkerInTheFamilyFolderIsCompletedAndCleanedThere) {
  // Here both the marker and the staging folder sit in the family folder instead of windows; the
  // clean-up must act on that location.
  const fs::path marker = write_marker(dirs_.family, record_in(dirs_.family, UpdateAttemptPhase::kHandoffPending));
  auto recovered = recover({"--desktop-update-attempt", kId});
  ASSERT_TRUE(recovered) << recovered.error().chain();
  EXPECT_EQ(*recovered, std::nullopt);
  ASSERT_EQ(cleanups_.size(), 1u);
  EXPECT_EQ(cleanups_[0].marker, marker);
  cleanup_completed_update(cleanups_[0]);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(dirs_.family / "updates" / kId));
}

TEST_F(StartupRecoveryTest, UnreadableRecordIsReportedAndAFailedConfirmationEndsTheStart) {
  const fs::path marker = dirs_.windows / std::string(windows_update::kUpdateMarkerFileName);
  {
    auto f = platform::OutputFile::open(marker, platform::OutputFile::Mode::kTruncate);
    // attemptId given as a number makes the record unreadable, which recovery reports rather than
    // failing.
    ASSERT_TRUE(f->write("{\"attemptId\": 1}"));
  }
  auto invalid = recover({"--desktop-update-attempt", kId});
  ASSERT_TRUE(invalid);
  EXPECT_EQ(*invalid, report());

  write_marker(dirs_.windows, record_in(dirs_.windows, UpdateAttemptPhase::kHandoffPending));
  // A leftover temporary file of this process makes the write of "complete" fail.
  const fs::path temporary =
      dirs_.windows / (".windows-update-attempt.json." + std::to_string(platform::current_process_id()) + ".tmp");
  ASSERT_TRUE(platform::OutputFile::open(temporary, platform::OutputFile::Mode::kNew));
  auto failed = recover({"--desktop-update-attempt", kId});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "create Windows update marker temporary file");
  EXPECT_TRUE(cleanups_.empty());
}

TEST_F(StartupRecoveryTest, CleanupRemovesFilesOnlyOnceTheHelperHasEnded) {
  const fs::path staging = dirs_.windows / "updates" / kId;
  UpdateAttempt record = record_in(dirs_.windows, UpdateAttemptPhase::kComplete);
  // gone names this attempt with the pid that names no process, so the helper counts as ended.
  const CompletedUpdate gone{kId, kNoSuchPid, 1, write_marker(dirs_.windows, record)};

  // Another attempt's record: nothing changes.
  UpdateAttempt other = record;
  // A marker naming another attempt id must be left alone by a clean-up for this id.
  other.attempt_id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  write_marker(dirs_.windows, other);
  cleanup_completed_update(gone);
  EXPECT_TRUE(fs::exists(gone.marker));
  EXPECT_TRUE(fs::exists(staging));

  // The helper (here: this test) still runs at the deadline.
  write_marker(dirs_.windows, record);
  // This process's own id and real creation time identify a live process, so the helper still
  // counts as running.
  const CompletedUpdate running{kId, platform::current_process_id(),
                                *windows_update::current_process_creation_time(), gone.marker};
  // With a 100 ms deadline, clean-up gives up, keeps the staging folder and records why in the
  // marker's error while the phase stays kComplete.
  cleanup_completed_update(running, 100ms);
  auto kept = windows_update::read_update_marker(gone.marker);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->phase, UpdateAttemptPhase::kComplete);
  EXPECT_EQ(kept->error, "Windows updater helper did not exit before the cleanup deadline");
  EXPECT_TRUE(fs::exists(staging));

  // Without pid and creation time the helper's exit cannot be confirmed, and the chained reason is
  // written to the marker.
  cleanup_completed_update({kId, std::nullopt, std::nullopt, gone.marker});
  EXPECT_EQ(windows_update::read_update_marker(gone.marker)->error,
            "Windows updater helper exit could not be confirmed: "
            "completed Windows update has no helper process identity");

  // Gone: the staging folder and the marker go.
  cleanup_completed_update(gone);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(gone.marker));
  // Only the attempt's own folder goes; the shared "updates" folder stays.
  EXPECT_TRUE(fs::exists(dirs_.windows / "updates"));
}

}  // namespace
}  // namespace ovisk::host
