// The update helper program end to end: a staged attempt, a stand-in source host, the real helper
// program, an installer in the archive (a test program on POSIX, a real NSIS installer on
// Windows) and a test host that runs the host's start-up recovery.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "installer_process.h"
#include "fixtures_paths.h"
#include "ovisk/platform/environment.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/os_error.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"
#include "update_helper.h"
#include "windows_update/helper_verification.h"
#include "windows_update/process_identity.h"
#include "windows_update/remove_tree.h"
#include "windows_update/update_attempt.h"
#include "zip_fixture.h"

#ifndef _WIN32
#include <sys/resource.h>

#include <cerrno>
#endif

namespace ovisk::updater_helper {
namespace {

using namespace std::chrono_literals;
using testing::ZipEntry;
using windows_update::UpdateAttempt;
using windows_update::UpdateAttemptPhase;

constexpr char kTargetVersion[] = "0.18.1";

// The fixture programs (sleeper, helper, test host, installer) live in the same folder as this
// test binary. An empty name gives that folder itself, which is used as the sleeper's working
// folder.
fs::path beside_tests(const std::string& name) {
  return platform::current_exe()->parent_path() / name;
}

// A missing or unreadable file reads as empty text, so the polling loops below keep waiting for a
// report to appear instead of failing.
std::string read_text(const fs::path& path) {
  auto text = platform::read_file(path);
  return text ? *text : std::string();
}

// Drops a trailing '\r' so that reports written with Windows line endings compare equal to plain
// strings. A last line without a newline is still kept, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Uses symlink_status so that a dangling link still counts as present. Any status other than
// not_found counts as existing.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

#ifndef _WIN32
// Holds this process's file size limit at `bytes` (0: unchanged) with SIGXFSZ ignored, so that a
// write past it fails (EFBIG) as on a full disk instead of ending the process.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered. The hard limit stays as saved, so the destructor can raise the
  // soft limit back.
  explicit FileSizeLimit(std::uint64_t bytes) {
    // With zero, active_ stays false and the destructor restores nothing.
    if (bytes == 0) return;
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The previous handler is kept so that the destructor can put it back.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    active_ = true;
  }
  // The limit is restored before the handler, so SIGXFSZ can no longer be raised by the time its
  // default action returns.
  ~FileSizeLimit() {
    if (!active_) return;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
  bool active_ = false;
};
#endif

// A stand-in source host: the sleeper, until the test ends it like a host that exits.
class SourceHost {
 public:
  SourceHost() : process_(start()) {}
  std::uint32_t pid() const { return process_.pid(); }
  // Read afresh through an opened handle on each call. It is 0 when the process cannot be opened
  // or gives no time, and the record then carries that 0.
  std::uint64_t creation_time() const {
    auto handle = platform::OwnedProcessHandle::open(process_.pid());
    return handle ? handle->creation_time().value_or(0) : 0;
  }
  // The results are discarded: run_helper ends the host, and the destructor then calls this again
  // on a host that has already ended.
  void exit() {
    (void)process_.terminate(0);
    (void)process_.wait();
  }
  // Loop cases use this to get a live host, with a new pid and creation time for their record,
  // since the previous case ended the old one.
  void restart() {
    exit();
    process_ = start();
  }
  ~SourceHost() { exit(); }

 private:
  static platform::DetachedProcess start() {
    auto started = platform::DetachedProcess::start(beside_tests(kSleeperName), {"600000"}, beside_tests(""));
    EXPECT_TRUE(started) << started.error().chain();
    return std::move(*started);
  }
  platform::DetachedProcess process_;
};

class UpdateHelperTest : public ::testing::Test {
 public:
  // Each test gets its own uuid-named root under the canonicalized temp folder, so the paths in
  // the record have the canonical form the helper compares against. staging_ is
  // windows/updates/<attempt id>.
  void SetUp() override {
    auto tmp = platform::canonicalize(fs::temp_directory_path());
    ASSERT_TRUE(tmp);
    root_ = *tmp / ("ovisk-helper-" + platform::new_uuid_v4());
    windows_ = root_ / "windows";
    id_ = platform::new_uuid_v4();
    staging_ = windows_ / "updates" / id_;
    ASSERT_TRUE(platform::create_dir_all(staging_));
    ASSERT_TRUE(platform::create_dir_all(root_ / "reports"));
    marker_ = windows_ / std::string(windows_update::kUpdateMarkerFileName);
    host_report_ = root_ / "reports" / "host.txt";
    installer_report_ = root_ / "reports" / "installer.txt";
    // The fixture programs find the report and marker paths through these variables. The exit
    // override is cleared so that a value from the failing-installer test does not carry over.
    platform::set_env("OVISK_TEST_INSTALLER_REPORT", platform::path_text(installer_report_));
    platform::set_env("OVISK_TEST_MARKER", platform::path_text(marker_));
    platform::set_env("OVISK_TEST_INSTALLER_EXIT", std::nullopt);
  }
  void TearDown() override {
    // Removes the whole root without following links. The loop tests call TearDown and then SetUp
    // themselves to get a fresh root, attempt id and marker for each case.
    EXPECT_TRUE(windows_update::remove_tree_without_links(root_.parent_path(), root_.filename()));
  }

  std::string installer_bytes() { return read_text(beside_tests(kInstallerFixtureName)); }

  // Stages the archive and the helper and writes the "prepared" record.
  void stage(const std::vector<ZipEntry>& entries, std::vector<std::string> extra_args = {}) {
    fs::path archive = staging_ / "update.nsis.zip";
    testing::write_zip(archive, entries);
    // The helper is copied into the staging folder because it refuses to run from anywhere else
    // (see the "a helper copied elsewhere" case).
    auto helper = windows_update::stage_updater_helper(beside_tests(kHelperName), staging_ / kHelperName);
    ASSERT_TRUE(helper) << helper.error().chain();
    record_ = UpdateAttempt{};
    record_.attempt_id = id_;
    record_.source_version = "0.18.0";
    record_.target_version = kTargetVersion;
    // The pid and the creation time together identify the host; the helper checks both, so a
    // changed creation time reads as a different process.
    record_.source_host_pid = host_.pid();
    record_.source_host_creation_time = host_.creation_time();
    // The helper re-checks this canonical path and hash. One flipped byte in the archive after
    // this point fails with the hash error.
    record_.verified_artifact_path = *platform::canonicalize(archive);
    record_.verified_artifact_sha256 = *windows_update::sha256_file_hex(archive);
    // The program relaunched after the install is the test host, whose report shows what its
    // start-up found.
    record_.current_executable_path = *platform::canonicalize(beside_tests(kTestHostName));
    record_.relaunch_args = {"--windows-dir", platform::path_text(windows_), "--version", kTargetVersion,
                             "--report", platform::path_text(host_report_)};
    // Extra arguments such as --never-confirm are appended only to the relaunch arguments of the
    // test host.
    record_.relaunch_args.insert(record_.relaunch_args.end(), extra_args.begin(), extra_args.end());
    record_.helper_executable_path = *helper;
    record_.helper_bundle_sha256 = *windows_update::sha256_file_hex(*helper);
    // The marker starts in phase prepared; run_helper waits for the helper to move it on.
    ASSERT_TRUE(windows_update::write_update_marker(marker_, record_));
  }
  void stage_installer(std::vector<std::string> extra_args = {}) {
    // A single root-level .exe is the only archive shape that the helper accepts, as the archive
    // failure cases show.
    stage({{"ovisk-desktop-setup-0.18.1.exe", installer_bytes()}}, std::move(extra_args));
  }

  // Runs the helper as the host does and ends the source host once it has acknowledged (or
  // ended), after `while_waiting` has run while the helper waits for that host. Gives the
  // helper's exit code.
  std::uint32_t run_helper(const fs::path& helper, const std::function<void()>& while_waiting = {}) {
    auto started = platform::DetachedProcess::start(helper, {"--marker", platform::path_text(marker_)}, helper.parent_path());
    EXPECT_TRUE(started) << started.error().chain();
    if (!started) return 999;
    // Polls every 20 ms for up to 30 s. It stops once the helper has moved the marker past
    // prepared (its acknowledgement) or the helper has ended or can no longer be polled. A timeout
    // also just proceeds.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto record = windows_update::read_update_marker(marker_);
      if (record && record->phase != UpdateAttemptPhase::kPrepared) break;
      if (auto ended = started->poll(); !ended || *ended) break;
      std::this_thread::sleep_for(20ms);
    }
    // The callback runs while the helper still waits for the host to exit, for example to swap the
    // archive underneath it.
    if (while_waiting) while_waiting();
    // Ending the source host is what lets the helper go on with the handoff.
    host_.exit();
    auto code = wait_for_process_exit(*started);
    EXPECT_TRUE(code) << code.error().chain();
    // 999 marks a failure to start or wait for the helper and matches no exit code the tests
    // expect.
    return code.value_or(999);
  }

  // Waits until the test host's report holds `line`.
  bool host_reported(const std::string& line, std::chrono::seconds limit = 30s) {
    // Rereads the whole report every 50 ms and needs an exact line match. It gives false once the
    // limit passes.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& l : lines_of(read_text(host_report_))) {
        if (l == line) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Waits until the recovery host has reported what its start found.
  bool host_reported_recovery() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& l : lines_of(read_text(host_report_))) {
        // Any line beginning "recovery " counts, including "recovery none".
        if (l.starts_with("recovery ")) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Counts exact lines in the report as it is now, without waiting. The tests use it to show that
  // a host started exactly once.
  int count_reported(const std::string& line) {
    int n = 0;
    for (const auto& l : lines_of(read_text(host_report_))) n += l == line;
    return n;
  }
  // What the staging folder holds besides the archive and the helper.
  std::vector<std::string> staged_extras() {
    // Leftovers such as a partly written installer show up here; an empty list means the staging
    // folder holds only the archive and the helper.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(staging_)) {
      const std::string name = platform::path_text(e.path().filename());
      if (name != "update.nsis.zip" && name != kHelperName) out.push_back(name);
    }
    return out;
  }
  // A failed read fails the test and gives a default record, so the field checks that follow fail
  // rather than crash.
  UpdateAttempt marker_now() {
    auto record = windows_update::read_update_marker(marker_);
    EXPECT_TRUE(record) << record.error().chain();
    return record.value_or(UpdateAttempt{});
  }
  std::string host_folder() const {
    // The folder as the system reports the program's path: the current folder's form.
    return "cwd " + platform::path_text(platform::current_exe()->parent_path());
  }

  // Constructed before SetUp runs and destroyed after the paths, so a source host is alive
  // whenever a record is staged.
  SourceHost host_;
  fs::path root_, windows_, staging_, marker_, host_report_, installer_report_;
  std::string id_;
  UpdateAttempt record_;
};

// The installer exits 0, the updated test host confirms the handoff, and its clean-up removes this
// attempt's files.
TEST_F(UpdateHelperTest, InstallsAndHandsOverToTheUpdatedHost) {
  stage_installer();
  EXPECT_EQ(run_helper(staging_ / kHelperName), 0u);

  // The updated host confirmed, and its clean-up removed the attempt's files.
  ASSERT_TRUE(host_reported("cleanup done")) << read_text(host_report_);
  // The exact report: the host started for this attempt, with the tests' folder as its current
  // folder, found nothing to recover, then cleaned up.
  EXPECT_EQ(lines_of(read_text(host_report_)),
            (std::vector<std::string>{"started attempt " + id_, host_folder(), "recovery none", "cleanup done"}));
  EXPECT_FALSE(exists_no_follow(staging_));
  EXPECT_FALSE(exists_no_follow(marker_));
  // Clean-up removes only this attempt's folder and the marker; the shared updates folder stays.
  EXPECT_TRUE(exists_no_follow(windows_ / "updates"));

  // The installer ran hidden in its own folder with "/P /UPDATE", after "installer_running".
  auto during = windows_update::read_update_marker(fs::path(installer_report_.native() + fs::path(".marker.json").native()));
  ASSERT_TRUE(during) << during.error().chain();
  EXPECT_EQ(during->phase, UpdateAttemptPhase::kInstallerRunning);
  const fs::path installer = staging_ / "ovisk-desktop-setup-0.18.1.exe";
  EXPECT_EQ(during->installer_executable_path, installer);  // the staging folder is canonical
  EXPECT_EQ(during->helper_pid.has_value(), true);
  const std::vector<std::string> report = lines_of(read_text(installer_report_));
#ifdef _WIN32
  // The folder in its plain form: a current folder cannot be a verbatim path.
  std::string plain = platform::path_text(staging_);
  // Strips the "\\?\" prefix because the installer sees its current folder in plain form.
  if (plain.starts_with("\\\\?\\")) plain = plain.substr(4);
  EXPECT_EQ(report.at(0), "params /P /UPDATE");
  EXPECT_EQ(report.at(1), "cwd " + plain);
#else
  // The fixture reports its arguments, its current folder and a mode line. The fd lines list only
  // 0, 1 and 2, so no other descriptor, such as the held archive, reached the installer.
  EXPECT_EQ(report, (std::vector<std::string>{"arg " + platform::path_text(installer), "arg /P", "arg /UPDATE",
                                              "cwd " + platform::path_text(staging_), "mode 700", "fd 0", "fd 1",
                                              "fd 2"}));
#endif
}

TEST_F(UpdateHelperTest, FailedInstallerIsRecordedAndRecoveredOnce) {
  // The installer fixture exits with 2, which the helper must record as the failure cause.
  platform::set_env("OVISK_TEST_INSTALLER_EXIT", "2");
  stage_installer();
  // The helper still exits 0 here: it records the failure and starts the host in recovery instead.
  EXPECT_EQ(run_helper(staging_ / kHelperName), 0u);

  // The recovery host finds the failed record and reports it on its bootstrap page.
  ASSERT_TRUE(host_reported("started recovery " + id_));
  ASSERT_TRUE(host_reported(host_folder()));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Waits for a third line, because the recovery result is written after the folder line.
  while (lines_of(read_text(host_report_)).size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const auto lines = lines_of(read_text(host_report_));
  ASSERT_EQ(lines.size(), 3u) << read_text(host_report_);
  EXPECT_TRUE(lines[2].starts_with("recovery ") && lines[2] != "recovery none") << lines[2];
  UpdateAttempt record = marker_now();
  EXPECT_EQ(record.phase, UpdateAttemptPhase::kFailed);
  EXPECT_EQ(record.error, "NSIS updater exited with code 2");
  EXPECT_TRUE(record.recovery_relaunch_started);
  EXPECT_EQ(count_reported("started recovery " + id_), 1);
  EXPECT_EQ(count_reported("started attempt " + id_), 0);
  // The extracted installer is kept after a failed run.
  EXPECT_TRUE(exists_no_follow(staging_ / "ovisk-desktop-setup-0.18.1.exe"));
}

TEST_F(UpdateHelperTest, UnacceptableArchivesAreRecordedAndRecoveredOnce) {
  const std::string program = installer_bytes();
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  // Each archive is refused before anything is extracted, so no installer path is recorded and
  // nothing new stays in staging. The last entry only claims 1073741825 bytes (kMaxInstallerBytes
  // + 1) in its headers while holding the small fixture; the error text shows a cap of 1073741824.
  const Case cases[] = {
      {"parent step", {{"../x.exe", program}}, "updater archive contains an unsafe path"},
      {"installer in a folder", {{"a/setup.exe", program}}, "NSIS updater archive must contain only one root executable"},
      {"two installers", {{"one.exe", program}, {"two.exe", program}}, "NSIS updater archive contains multiple installers"},
      {"a link", {{"one.exe", "/bin/sh", ZipEntry::Kind::kUnixLink}}, "NSIS updater archive cannot contain links"},
      {"an installer that would inflate past the cap",
       {{"setup.exe", program, ZipEntry::Kind::kFile, false, static_cast<std::uint32_t>(kMaxInstallerBytes + 1)}},
       "NSIS updater installer is larger than 1073741824 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root, attempt id and marker for each case. The host is restarted because the
    // previous case's run_helper ended it.
    TearDown();
    SetUp();
    host_.restart();
    stage(c.entries);
    EXPECT_EQ(run_helper(staging_ / kHelperName), 0u);
    ASSERT_TRUE(host_reported("started recovery " + id_));
    // Done with the attempt's files before the next case removes them.
    ASSERT_TRUE(host_reported_recovery());
    UpdateAttempt record = marker_now();
    EXPECT_EQ(record.phase, UpdateAttemptPhase::kFailed);
    EXPECT_EQ(record.error, c.error);
    EXPECT_TRUE(record.recovery_relaunch_started);
    EXPECT_EQ(record.installer_executable_path, std::nullopt);
    EXPECT_FALSE(exists_no_follow(installer_report_));  // no installer ran
    EXPECT_EQ(staged_extras(), std::vector<std::string>());
    EXPECT_EQ(count_reported("started recovery " + id_), 1);
  }
}

// The installer comes out of the archive that the helper hashed, held open since: one put in its
// place while the helper waits for the host does not run (on Windows it cannot even be put there).
TEST_F(UpdateHelperTest, AnArchiveReplacedAfterTheAcknowledgementIsNotWhatRuns) {
  stage_installer();
  const fs::path archive = staging_ / "update.nsis.zip";
  const fs::path replacement = root_ / "replacement.zip";
  testing::write_zip(replacement, {{"ovisk-desktop-setup-0.18.1.exe", "#!/bin/sh\nexit 7\n"}});
  EXPECT_EQ(run_helper(staging_ / kHelperName,
                       [&] {
                         // By now the helper has acknowledged and holds the archive open; it waits
                         // only for the host to exit.
                         ASSERT_EQ(marker_now().phase, UpdateAttemptPhase::kHelperReady);
#ifdef _WIN32
                         // On Windows the helper's open handle blocks both a truncating open and a
                         // replace.
                         auto writer = platform::OutputFile::open(archive, platform::OutputFile::Mode::kTruncate);
                         ASSERT_FALSE(writer);
                         EXPECT_TRUE(platform::is_sharing_conflict(writer.error())) << writer.error().chain();
                         EXPECT_FALSE(platform::replace_file(replacement, archive));
#else
                         // On POSIX the rename succeeds, yet the staged installer runs rather than
                         // the exit-7 script, because the installer comes from the file the helper
                         // opened earlier.
                         ASSERT_TRUE(platform::replace_file(replacement, archive));
#endif
                       }),
            0u);
  ASSERT_TRUE(host_reported("cleanup done")) << read_text(host_report_);
  EXPECT_EQ(count_reported("started attempt " + id_), 1);
  EXPECT_EQ(count_reported("started recovery " + id_), 0);
  EXPECT_FALSE(lines_of(read_text(installer_report_)).empty());  // the staged installer ran
}

// An installer that cannot be written whole takes the failure road: "failed" with the cause, no
// partial file, one recovery host. Run in this process: the cap through its seam, a full disk as
// a file size limit.
TEST_F(UpdateHelperTest, AnInstallerThatCannotBeWrittenIsRecordedAndRecoveredOnce) {
  const std::string program = installer_bytes();
  struct Case {
    const char* name;
    ZipEntry entry;
    std::uint64_t cap;
    std::uint64_t file_size_limit;  // 0: none
    std::string error;
  };
  // The entry declares 1000 bytes but inflates to 1048576 bytes of 'x'. With the cap lowered to
  // 256 * 1024 = 262144, extraction fails once the output passes 262144, matching the error text.
  std::vector<Case> cases = {
      {"declared small, inflating past the cap",
       {"ovisk-desktop-setup-0.18.1.exe", std::string(1 << 20, 'x'), ZipEntry::Kind::kFile, false, 1000},
       256 * 1024, 0, "NSIS updater installer is larger than 262144 bytes"},
  };
#ifndef _WIN32
  // Under the normal cap, the installer plus 1 MiB meets a 262144-byte file size limit, so a write
  // fails with EFBIG partway through.
  cases.push_back({"a write refused as if the disk were full",
                   {"ovisk-desktop-setup-0.18.1.exe", program + std::string(1 << 20, 'x')},
                   kMaxInstallerBytes, 256 * 1024, platform::os_error(EFBIG).chain()});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    stage({c.entry});
    // Opened unshared, as the helper holds it; the handoff reads the installer through this
    // handle.
    auto archive = platform::InputFile::open_unshared(record_.verified_artifact_path);
    ASSERT_TRUE(archive);
    Result<void> handed_over;
    {
#ifndef _WIN32
      // Scoped so that the size limit and the ignored SIGXFSZ apply only to the handoff, not to
      // the marker write and host start after it.
      FileSizeLimit limit(c.file_size_limit);
#endif
      // Calls the helper's code directly in this process, with the installer cap passed through
      // its options.
      handed_over = run_installer_handoff(marker_, record_, *archive, {.installer_bytes = c.cap});
    }
    ASSERT_FALSE(handed_over);
    EXPECT_EQ(handed_over.error().chain(), c.error);
    // The helper's failure path: it records the failure and starts the recovery host.
    record_installer_failure(marker_, record_, handed_over.error());

    ASSERT_TRUE(host_reported("started recovery " + id_));
    ASSERT_TRUE(host_reported_recovery());
    UpdateAttempt record = marker_now();
    EXPECT_EQ(record.phase, UpdateAttemptPhase::kFailed);
    EXPECT_EQ(record.error, c.error);
    EXPECT_TRUE(record.recovery_relaunch_started);
    EXPECT_EQ(staged_extras(), std::vector<std::string>());
    EXPECT_FALSE(exists_no_follow(installer_report_));
    EXPECT_EQ(count_reported("started recovery " + id_), 1);
  }
}

TEST_F(UpdateHelperTest, OwnCheckFailuresAreRecordedAndStartNothing) {
  struct Case {
    const char* name;
    std::function<fs::path(UpdateHelperTest&)> change;  // gives the helper to run
    std::string error;
  };
  const Case cases[] = {
      {"a flipped byte in the staged archive",
       [](UpdateHelperTest& t) {
         std::string bytes = read_text(t.record_.verified_artifact_path);
         // Flips the lowest bit of the middle byte, so the archive's hash no longer matches the
         // record.
         bytes[bytes.size() / 2] ^= 0x01;
         auto out = platform::OutputFile::open(t.record_.verified_artifact_path, platform::OutputFile::Mode::kTruncate);
         EXPECT_TRUE(out->write(bytes));
         return t.staging_ / kHelperName;
       },
       "verified updater artifact hash changed after download"},
      {"a helper copied elsewhere",
       [](UpdateHelperTest& t) {
         fs::path copy = t.root_ / "elsewhere" / kHelperName;
         EXPECT_TRUE(platform::create_dir_all(copy.parent_path()));
         EXPECT_TRUE(windows_update::stage_updater_helper(t.staging_ / kHelperName, copy));
         return copy;
       },
       "updater helper is not running from the attempt staging directory"},
      {"a host whose identity changed",
       [](UpdateHelperTest& t) {
         // Shifts the recorded creation time by one and rewrites the marker, so the live host no
         // longer matches its recorded identity.
         t.record_.source_host_creation_time += 1;
         EXPECT_TRUE(windows_update::write_update_marker(t.marker_, t.record_));
         return t.staging_ / kHelperName;
       },
       "source Desktop Host process identity changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    host_.restart();
    stage_installer();
    fs::path helper = c.change(*this);
    // A failed self-check exits with 1, sets no helper pid and starts neither the installer nor
    // any host.
    EXPECT_EQ(run_helper(helper), 1u);
    UpdateAttempt record = marker_now();
    EXPECT_EQ(record.phase, UpdateAttemptPhase::kFailed);
    EXPECT_EQ(record.error, c.error);
    EXPECT_FALSE(record.recovery_relaunch_started);
    EXPECT_EQ(record.helper_pid, std::nullopt);
    // Gives a wrongly started host time to write its report before its absence is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(exists_no_follow(host_report_));  // nothing was started
    EXPECT_FALSE(exists_no_follow(installer_report_));
  }
}

TEST_F(UpdateHelperTest, CommandLineFailuresLeaveTheMarker) {
  stage_installer();
  const std::string before = read_text(marker_);
  // An unknown option, and --marker without a value after a stray argument; both must exit 1
  // without touching the marker.
  for (const auto& args : {std::vector<std::string>{"--other"}, std::vector<std::string>{"x", "--marker"}}) {
    auto started = platform::DetachedProcess::start(staging_ / kHelperName, args, staging_);
    ASSERT_TRUE(started) << started.error().chain();
    EXPECT_EQ(wait_for_process_exit(*started).value_or(999), 1u);
  }
  // The marker is still byte-for-byte what stage wrote.
  EXPECT_EQ(read_text(marker_), before);
}

// Takes the helper's full 60 seconds.
TEST_F(UpdateHelperTest, SlowUnconfirmedHandoffEndsTheHostAndRecoversOnce) {
  // --never-confirm makes the relaunched test host withhold confirmation. The helper then waits
  // out its 60 seconds (checked as at least 59 s), records the failure and starts one recovery
  // host.
  stage_installer({"--never-confirm"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_helper(staging_ / kHelperName), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 59s);
  ASSERT_TRUE(host_reported("started recovery " + id_));
  UpdateAttempt record = marker_now();
  EXPECT_EQ(record.phase, UpdateAttemptPhase::kFailed);
  EXPECT_EQ(record.error, "updated Desktop Host did not complete the handoff");
  EXPECT_TRUE(record.recovery_relaunch_started);
  EXPECT_EQ(count_reported("started attempt " + id_), 1);
  EXPECT_EQ(count_reported("started recovery " + id_), 1);
}

}  // namespace
}  // namespace ovisk::updater_helper
