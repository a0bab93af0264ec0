// Staging an update with a stand-in helper that acknowledges, exits, fails or never answers: the
// errors, the marker and the staging folder after each, and the clean-up of a failed attempt.
#include "updater/staging.h"

#include <gtest/gtest.h>

#include "../fake_host_app.h"
#include "stand_in_helper.h"
#include "ovisk/platform/detached_process.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/process_identity.h"
#include "ovisk/testing/stand_in.h"
#include "windows_update/helper_verification.h"
#include "windows_update/update_attempt.h"

namespace ovisk::host {
namespace {

using windows_update::UpdateAttemptPhase;

using testing::manifest_json;
using testing::stand_in_updater;
using testing::write_text;

class StagingTest : public ::testing::Test {
 protected:
  StagingTest() : app_(std::make_shared<testing::FakeHostApp>(tmp_.path())) {
    bin_ = tmp_.path() / "resources" / "bin";
    // The identity holds the copied helper's digest, no signature requirement and no publisher,
    // which matches the manifest written beside it. Staging therefore accepts the helper unless a
    // test rewrites either one.
    identity_ = testing::ship_stand_in_helper(bin_);
    digest_ = identity_.sha256;
    windows_ = app_->state()->dirs.windows;
    marker_ = windows_ / "windows-update-attempt.json";
  }
  // Kills a helper whose marker is still kHelperReady, so an acknowledged handoff does not outlive
  // the test; other phases are left alone.
  ~StagingTest() override { testing::end_acknowledged_helper(marker_); }

  // The environment variable picks how the helper behaves; staging always targets 0.19.0 with
  // archive_ as the update bytes.
  Result<void> stage(const std::string& mode) {
    env_.set("OVISK_STAND_IN_UPDATER_MODE", mode);
    return stage_windows_update(app_, "0.19.0", std::span(archive_), identity_);
  }
  // The error_code overload turns a missing "updates" folder into an empty list instead of an
  // exception, which the tests rely on to assert nothing was left.
  std::vector<fs::path> staging_dirs() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(windows_ / "updates", ec)) out.push_back(e.path());
    return out;
  }

  testing::TempDir tmp_;
  testing::EnvGuard env_;
  std::shared_ptr<testing::FakeHostApp> app_;
  std::string digest_;
  HelperBuildIdentity identity_;
  fs::path bin_, windows_, marker_;
  // Staging only copies these bytes to update.nsis.zip and hashes them, as the first test checks
  // byte for byte.
  const std::vector<std::uint8_t> archive_{'P', 'K', 3, 4, 0xff, 0x80, 'z', 'i', 'p'};
};

TEST_F(StagingTest, AnAcknowledgedHandoffLeavesThePreparedAttemptWithTheHelperRunning) {
  auto staged = stage("acknowledge");
  ASSERT_TRUE(staged) << staged.error().chain();
  // After an acknowledged handoff the marker stays at kHelperReady and describes the one staging
  // folder.
  auto record = windows_update::read_update_marker(marker_);
  ASSERT_TRUE(record) << record.error().chain();
  EXPECT_EQ(record->phase, UpdateAttemptPhase::kHelperReady);
  ASSERT_EQ(staging_dirs().size(), 1u);
  const fs::path dir = staging_dirs().front();
  EXPECT_EQ(dir.filename().string(), record->attempt_id);
  EXPECT_EQ(record->source_version, "0.18.0");
  EXPECT_EQ(record->target_version, "0.19.0");
  EXPECT_EQ(record->source_host_pid, platform::current_process_id());
  EXPECT_EQ(record->helper_bundle_sha256, digest_);
  EXPECT_FALSE(record->helper_authenticode_required);
  // Paths are compared after canonicalize, so a temp folder reached under another spelling still
  // matches the recorded path.
  EXPECT_EQ(record->helper_executable_path, *platform::canonicalize(dir / std::string(kUpdaterHelperFileName)));
  EXPECT_EQ(record->verified_artifact_path, *platform::canonicalize(dir / "update.nsis.zip"));
  EXPECT_EQ(*platform::read_file(record->verified_artifact_path), std::string(archive_.begin(), archive_.end()));
  EXPECT_EQ(record->verified_artifact_sha256, *windows_update::sha256_file_hex(record->verified_artifact_path));
  EXPECT_EQ(record->current_executable_path, *platform::canonicalize(*platform::current_exe()));
  ASSERT_TRUE(record->helper_pid);
  // The helper runs on; the test ends it.
  auto helper = platform::OwnedProcessHandle::open(*record->helper_pid);
  ASSERT_TRUE(helper);
  // wait(0) returning false means the helper was still running at the moment of the check.
  EXPECT_FALSE(*helper->wait(0));
}

TEST_F(StagingTest, AHelperThatDoesNotAcknowledgeLeavesAFailedMarkerUntilTheCleanUp) {
  struct Case {
    const char* mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exit", "Windows updater helper exited before handoff with exit code: 3"},
      {"fail", "Windows updater helper failed before handoff: stand-in helper refused the attempt"},
      {"fail-no-error", "Windows updater helper failed before handoff: unknown error"},
      {"wrong-identity", "Windows updater helper acknowledgement has the wrong process identity"},
      {"silent", "Windows updater helper did not acknowledge handoff"},
  };
  // The cases share one fixture, so each case relies on the clean-up at its end to leave no folder
  // and no marker for the next.
  for (const auto& c : cases) {
    auto staged = stage(c.mode);
    ASSERT_FALSE(staged) << c.mode;
    EXPECT_EQ(staged.error().chain(), c.error) << c.mode;
    auto record = windows_update::read_update_marker(marker_);
    ASSERT_TRUE(record) << c.mode;
    EXPECT_EQ(record->phase, UpdateAttemptPhase::kFailed) << c.mode;
    EXPECT_EQ(record->error, c.error) << c.mode;
    // A failed attempt keeps its staging folder and the failed marker until
    // finalize_failed_update_attempt runs.
    ASSERT_EQ(staging_dirs().size(), 1u) << c.mode;
    EXPECT_EQ(staging_dirs().front().filename().string(), record->attempt_id);
    // The helper was stopped: it named its own id plus one.
    if (std::string(c.mode) == "wrong-identity") {
      ASSERT_TRUE(record->helper_pid);
      // The real helper therefore has the recorded pid minus one, and a zero wait checks that it
      // has already ended.
      EXPECT_TRUE(::ovisk::testing::process_ends_within(*record->helper_pid - 1, std::chrono::milliseconds(0)));
    }
    // For a failed marker, finalize removes the attempt's folder and then the marker.
    finalize_failed_update_attempt(app_);
    EXPECT_TRUE(staging_dirs().empty()) << c.mode;
    EXPECT_FALSE(fs::exists(marker_)) << c.mode;
  }
}

// The real helper records its own failure and exits at once, usually before the host's next look
// at the marker: the marker keeps the helper's cause. Here it refuses itself because this build
// asks for an Authenticode-signed helper, which it is not.
TEST_F(StagingTest, TheRealHelpersOwnFailureCauseIsKept) {
  const std::string name(kUpdaterHelperFileName);
  // The real helper built beside the test executable replaces the test helper in the app's bin
  // folder.
  const fs::path built = platform::current_exe()->parent_path() / "bin" / name;
  fs::copy_file(built, bin_ / name, fs::copy_options::overwrite_existing);
  const std::string digest = *windows_update::sha256_file_hex(bin_ / name);
  const std::string publisher = "Ovisk Test Publisher";
  // The identity now demands a signed helper from this publisher, matching the manifest written
  // next, so staging passes its own checks and the helper refuses itself.
  identity_ = {digest, true, publisher};
  write_text(bin_ / std::string(kUpdaterHelperManifestName),
             R"({"schemaVersion": 1, "fileName": ")" + name + R"(", "sha256": ")" + digest +
                 R"(", "authenticodeRequired": true, "expectedPublisher": ")" + publisher + R"("})");
  // Verifying directly yields the exact cause the helper records, so the expected text is built
  // from it rather than written out.
  auto refused = windows_update::verify_updater_helper(bin_ / name, digest, true, publisher);
  ASSERT_FALSE(refused);
  const std::string expected = "Windows updater helper failed before handoff: " + refused.error().chain();

  auto staged = stage("acknowledge");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().chain(), expected);
  auto record = windows_update::read_update_marker(marker_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->phase, UpdateAttemptPhase::kFailed);
  EXPECT_EQ(record->error, expected);
  // The marker records no helper pid when the helper's own failure ends the attempt.
  EXPECT_EQ(record->helper_pid, std::nullopt);
}

TEST_F(StagingTest, AFailureBeforeTheMarkerRemovesTheFolderAndLeavesAnEarlierMarker) {
  // The digest in upper case: a manifest whose hex differs only in case must still fail against
  // the build identity.
  const std::string upper = [&] {
    std::string s = digest_;
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();
  const std::string name(kUpdaterHelperFileName);
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // nullopt: no manifest file
    bool helper_present;
    bool helper_changed;
    std::string error;
  };
  // Each case breaks one thing the staging checks read: the manifest file, its JSON, its schema,
  // its file name or digest, its signing claim, or the helper file.
  const std::vector<Case> cases = {
      {"manifest missing", std::nullopt, true, false, "read bundled updater helper manifest"},
      {"manifest not JSON", "{", true, false, "parse bundled updater helper manifest"},
      {"schema 2", manifest_json(name, digest_, 2), true, false, "bundled updater helper manifest is incompatible"},
      {"file name in upper case", manifest_json("OVISK-DESKTOP-UPDATER" + name.substr(21), digest_), true, false,
       "bundled updater helper manifest is incompatible"},
      {"digest in upper case", manifest_json(name, upper), true, false,
       "bundled updater helper manifest does not match the Host build identity"},
      {"signed helper claimed", R"({"schemaVersion": 1, "fileName": ")" + name + R"(", "sha256": ")" + digest_ +
                                    R"(", "authenticodeRequired": true})",
       true, false, "bundled updater helper manifest does not match the Host build identity"},
      {"helper missing", manifest_json(name, digest_), false, false, "resolve bundled Windows updater helper"},
      {"helper changed", manifest_json(name, digest_), true, true, "verify bundled Windows updater helper"},
  };
  // Every case fails before staging writes its own marker, so this earlier text must survive byte
  // for byte.
  write_text(marker_, "an earlier attempt's marker\n");
  for (const auto& c : cases) {
    // The manifest and helper are rebuilt from scratch each round, so no case inherits the
    // previous one's files.
    fs::remove(bin_ / std::string(kUpdaterHelperManifestName));
    if (c.manifest) write_text(bin_ / std::string(kUpdaterHelperManifestName), *c.manifest);
    fs::remove(bin_ / name);
    if (c.helper_present) fs::copy_file(stand_in_updater(), bin_ / name);
    if (c.helper_changed) {
      // Truncating and writing new content changes the helper's bytes, so its hash no longer
      // matches the manifest digest.
      auto f = platform::OutputFile::open(bin_ / name, platform::OutputFile::Mode::kTruncate);
      ASSERT_TRUE(f && f->write("changed"));
    }
    auto staged = stage("acknowledge");
    ASSERT_FALSE(staged) << c.name;
    // Only the top message is compared, which names the step that failed.
    EXPECT_EQ(staged.error().message(), c.error) << c.name;
    EXPECT_TRUE(staging_dirs().empty()) << c.name;
    EXPECT_EQ(*platform::read_file(marker_), "an earlier attempt's marker\n") << c.name;
  }
}

TEST_F(StagingTest, TheCleanUpRemovesOnlyTheAttemptsOwnFolderAndNeverFollowsLinks) {
  ASSERT_FALSE(stage("fail"));
  auto record = windows_update::read_update_marker(marker_);
  ASSERT_TRUE(record);
  const fs::path victim = tmp_.path() / "victim";
  write_text(victim / "keep.txt", "keep");
  const fs::path dir = staging_dirs().front();
  std::error_code ec;
  // The error_code overload lets a system that cannot make directory links carry on, and the test
  // skips the link-only part further down.
  fs::create_directory_symlink(victim, dir / "link", ec);
  const bool linked = !ec;

  // A marker that names a folder outside "updates" is refused and kept.
  auto steered = *record;
  // A helper path outside "updates" means the marker names a folder clean-up must not touch.
  steered.helper_executable_path = victim / "ovisk-desktop-updater";
  ASSERT_TRUE(windows_update::write_update_marker(marker_, steered));
  finalize_failed_update_attempt(app_);
  EXPECT_TRUE(fs::exists(marker_));
  EXPECT_TRUE(fs::exists(victim / "keep.txt"));
  EXPECT_TRUE(fs::exists(dir));

  // Another phase changes nothing.
  auto complete = *record;
  complete.phase = UpdateAttemptPhase::kComplete;
  ASSERT_TRUE(windows_update::write_update_marker(marker_, complete));
  finalize_failed_update_attempt(app_);
  // Clean-up acts only on kFailed markers, so a kComplete marker leaves the folder in place.
  EXPECT_TRUE(fs::exists(dir));

  ASSERT_TRUE(windows_update::write_update_marker(marker_, *record));
  finalize_failed_update_attempt(app_);
  // With the real record restored, the folder goes even though it contains a link.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(marker_));
  // The file behind the link survives, so removal deleted the link and did not descend through it.
  EXPECT_TRUE(fs::exists(victim / "keep.txt"));
  if (!linked) GTEST_SKIP() << "links cannot be made here; the rest held";

  // A failed marker whose folder is already gone is deleted.
  ASSERT_TRUE(windows_update::write_update_marker(marker_, *record));
  // Rewriting the failed marker after its folder is already gone still lets clean-up delete the
  // marker.
  finalize_failed_update_attempt(app_);
  EXPECT_FALSE(fs::exists(marker_));
}

TEST(HelperManifest, IsReadInEitherFormAndRefusedWhenIncomplete) {
  struct Case {
    const char* text;
    std::string expected;  // the publisher, "none", or the error
  };
  // The manifest is read as an object, where an unknown field is ignored, or as a five-element
  // array in field order. Missing or repeated fields, a negative schema and a bare string fail;
  // for the "error" case only the failure is checked, not its text.
  const std::vector<Case> cases = {
      {R"({"schemaVersion": 1, "fileName": "f", "sha256": "ab", "authenticodeRequired": false, "extra": [1]})", "none"},
      {R"({"schemaVersion": 1, "fileName": "f", "sha256": "ab", "authenticodeRequired": false, "expectedPublisher": null})",
       "none"},
      {R"({"schemaVersion": 1, "fileName": "f", "sha256": "ab", "authenticodeRequired": true, "expectedPublisher": "P"})",
       "P"},
      {R"([1, "f", "ab", false, null])", "none"},
      {R"([1, "f", "ab"])", "invalid length 3, expected struct WindowsUpdaterHelperManifest with 5 elements"},
      {R"({"schemaVersion": 1, "fileName": "f", "authenticodeRequired": false})", "missing field `sha256`"},
      {R"({"schemaVersion": 1, "schemaVersion": 1, "fileName": "f", "sha256": "a", "authenticodeRequired": false})",
       "duplicate field `schemaVersion`"},
      {R"({"schemaVersion": -1, "fileName": "f", "sha256": "a", "authenticodeRequired": false})", "error"},
      {R"("text")", R"(invalid type: string "text", expected struct WindowsUpdaterHelperManifest)"},
  };
  for (const auto& c : cases) {
    auto m = parse_updater_helper_manifest(c.text);
    // A parsed manifest yields its publisher or "none", so publisher values and errors share one
    // comparison.
    std::string got = m ? m->expected_publisher.value_or("none") : m.error().message();
    if (c.expected == "error") {
      EXPECT_FALSE(m) << c.text;
    } else {
      EXPECT_EQ(got, c.expected) << c.text;
    }
  }
}

TEST(RelaunchArgs, DropTheUpdateOptionsWithTheirValues) {
  using Args = std::vector<std::string>;
  struct Case {
    Args in;
    Args out;
  };
  // An option is matched only as a whole argument: "--desktop-update-attempt" drops itself and the
  // argument after it, and "--desktop-update-recovery" drops itself. The "=x" form and a longer
  // spelling are kept unchanged.
  const std::vector<Case> cases = {
      {{"first", "--desktop-update-attempt", "id", "fourth"}, {"first", "fourth"}},
      {{"a", "--desktop-update-recovery"}, {"a"}},
      {{"--desktop-update-attempt", "--desktop-update-recovery", "third"}, {"third"}},
      {{"--desktop-update-attempt=x", "--desktop-update-recoveryy"}, {"--desktop-update-attempt=x", "--desktop-update-recoveryy"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(*collect_relaunch_args(c.in), c.out);
  // An argument with these bytes makes the whole call fail instead of being passed on.
  EXPECT_FALSE(collect_relaunch_args(Args{"ok", std::string("\xff\xfe")}));
  // The overload without arguments succeeds here.
  EXPECT_TRUE(collect_relaunch_args());
}

}  // namespace
}  // namespace ovisk::host
