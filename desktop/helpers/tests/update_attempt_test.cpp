/*
 * Tests the update marker round trip. write_update_marker writes an UpdateAttempt in a fixed
 * pretty JSON form to a temporary file beside the marker, then replaces the marker with it,
 * stamping updated_at_unix_ms on the caller's record. read_update_marker parses it back with
 * strict rules on keys, duplicates, types, integer ranges, trailing text, size and file type.
 * MarkerTest gives each test a fresh folder, and MarkerJson builds marker text member by member so
 * each reader case changes one thing in an otherwise valid record. Golden texts pin the written
 * bytes; later tests check that failed writes keep the old marker, that open readers never make a
 * write fail, and that links are not written through.
 */
#include "windows_update/update_attempt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "golden_markers.h"
#include "ovisk/base/json.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/os_error.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"

namespace ovisk::windows_update {
namespace {

using platform::path_from_utf8;

// Each test works in its own folder named by a fresh UUID, so tests and parallel runs never share
// a marker or a temporary file.
class MarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ovisk-marker-" + platform::new_uuid_v4());
    ASSERT_TRUE(platform::create_dir_all(dir_));
  }
  // Clears whatever a test left, including temporary files, nested folders and planted links or
  // FIFOs.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path marker() const { return dir_ / kUpdateMarkerFileName; }
  // Repeats the name the writer uses for its temporary file: it depends only on the process id,
  // not on the marker's name. For pid 4242 it is ".windows-update-attempt.json.4242.tmp". Tests
  // plant files or links here to collide with the writer.
  fs::path temporary_file() const {
    return dir_ / (".windows-update-attempt.json." +
                   std::to_string(platform::current_process_id()) + ".tmp");
  }
  void write_text(const fs::path& path, std::string_view text) {
    auto f = platform::OutputFile::open(path, platform::OutputFile::Mode::kTruncate);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(text));
  }
  // The sorted listing proves that a write left nothing behind: after a write, whether it
  // succeeded or failed, only the marker should be listed.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

// The records of the golden files.
UpdateAttempt prepared_record() {
  // Staging folder with the long-path prefix and a trailing separator; the artifact and helper
  // paths append file names to it, so the golden text shows the backslashes escaped.
  const std::string staging =
      "\\\\?\\C:\\Users\\Ann\\AppData\\Local\\ovisk\\windows\\updates\\"
      "3f2b8c1e-7d4a-4e5b-9c6d-0a1b2c3d4e5f\\";
  UpdateAttempt a;
  a.attempt_id = "3f2b8c1e-7d4a-4e5b-9c6d-0a1b2c3d4e5f";
  a.source_version = "0.18.0";
  a.target_version = "0.19.0-beta.1";
  a.source_host_pid = 4242;
  a.source_host_creation_time = 133579123456789012u;
  a.verified_artifact_path = path_from_utf8(staging + "update.nsis.zip");
  a.verified_artifact_sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  a.current_executable_path = path_from_utf8("C:\\Program Files\\Ovisk\\ovisk-desktop.exe");
  // A space, embedded quotes and backslashes in the arguments check that the JSON escaping matches
  // the golden text and reads back unchanged.
  a.relaunch_args = {"--profile", "work \"main\"", "C:\\Users\\Ann\\Projects"};
  a.helper_executable_path = path_from_utf8(staging + "ovisk-desktop-updater.exe");
  a.helper_bundle_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  a.phase = UpdateAttemptPhase::kPrepared;
  return a;
}

UpdateAttempt failed_record() {
  UpdateAttempt a;
  a.attempt_id = "00000000-0000-4000-8000-000000000000";
  a.source_version = "1.2.3";
  a.target_version = "2.0.0";
  // The largest u32 and u64 values check that the extremes are written as exact integers and read
  // back without loss.
  a.source_host_pid = 4294967295u;
  a.source_host_creation_time = 18446744073709551615u;
  a.verified_artifact_path = path_from_utf8("/var/tmp/ovisk update/update.nsis.zip");
  a.verified_artifact_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  a.current_executable_path = path_from_utf8("/opt/ovisk/ovisk-desktop");
  a.helper_executable_path = path_from_utf8("/var/tmp/ovisk update/ovisk-desktop-updater");
  a.helper_bundle_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  a.helper_authenticode_required = true;
  // The trailing space must survive the round trip, since publishers are compared exactly.
  a.helper_expected_publisher = "Ovisk Software Ltd. ";
  a.installer_executable_path = path_from_utf8("/var/tmp/ovisk update/Ovisk Setup 2.0.0.exe");
  // An optional holding zero, which must be written as 0 rather than treated like an absent value.
  a.helper_pid = 0;
  a.helper_creation_time = 133579123456789999u;
  a.recovery_relaunch_started = true;
  a.phase = UpdateAttemptPhase::kFailed;
  // Newline, tab, quotes, backslash, control bytes and a non-ASCII letter cover the escapes the
  // writer must produce for the golden text to match.
  a.error = "run updater installer: exit code 2\nline\ttab \"quoted\" back\\slash \x01 caf\u00e9 \x07";
  return a;
}

// The golden texts carry the placeholder because the stamp is only known after the write; this
// puts the record's actual stamp in its place as decimal digits. Only the first occurrence is
// replaced.
std::string with_time(std::string_view golden, unsigned __int128 updated_at) {
  std::string text(golden);
  const std::string placeholder = "{updatedAtUnixMs}";
  text.replace(text.find(placeholder), placeholder.size(), json::u128_to_string(updated_at));
  return text;
}

// Milliseconds since the Unix epoch, widened to the 128-bit type of updated_at_unix_ms so the two
// compare directly.
unsigned __int128 now_ms() {
  return static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST_F(MarkerTest, WritesThePrettyFormByteForByteAndReadsItBack) {
  struct Case {
    const char* name;
    UpdateAttempt record;
    std::string_view golden;
  };
  for (auto& c : std::vector<Case>{{"prepared", prepared_record(), kGolden_prepared},
                                   {"failed", failed_record(), kGolden_failed}}) {
    SCOPED_TRACE(c.name);
    // Bracketing the write with two clock readings shows that the writer stamped the record passed
    // in with the current time.
    auto before = now_ms();
    ASSERT_TRUE(write_update_marker(marker(), c.record));
    EXPECT_GE(c.record.updated_at_unix_ms, before);
    EXPECT_LE(c.record.updated_at_unix_ms, now_ms());

    auto bytes = platform::read_file(marker());
    ASSERT_TRUE(bytes);
    // The whole file must equal the golden text byte for byte once the stamp is put in.
    EXPECT_EQ(*bytes, with_time(c.golden, c.record.updated_at_unix_ms));
    auto read = read_update_marker(marker());
    ASSERT_TRUE(read) << read.error().chain();
    // The read-back record equals the written one, stamp included, so every field survives the
    // round trip.
    EXPECT_EQ(*read, c.record);
    // Only the marker is listed, so the temporary file was renamed into place and not left beside
    // it.
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"windows-update-attempt.json"});
  }
}

// A valid marker as a list of members, to be changed per case.
class MarkerJson {
 public:
  // Members appear in the writer's key order, and each value is raw JSON text: strings carry their
  // own quotes and escapes. This lets set() put any JSON, including wrong types, into a slot.
  MarkerJson() {
    members_ = {
        {"attemptId", R"("3f2b8c1e-7d4a-4e5b-9c6d-0a1b2c3d4e5f")"},
        {"sourceVersion", R"("0.18.0")"},
        {"targetVersion", R"("0.19.0")"},
        {"sourceHostPid", "4242"},
        {"sourceHostCreationTime", "133579123456789012"},
        {"verifiedArtifactPath", R"("C:\\updates\\update.nsis.zip")"},
        {"verifiedArtifactSha256", R"("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08")"},
        {"currentExecutablePath", R"("C:\\Ovisk\\ovisk-desktop.exe")"},
        {"relaunchArgs", R"(["--x", "y"])"},
        {"helperExecutablePath", R"("C:\\updates\\ovisk-desktop-updater.exe")"},
        {"helperBundleSha256", R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")"},
        {"helperAuthenticodeRequired", "false"},
        {"helperExpectedPublisher", "null"},
        {"installerExecutablePath", "null"},
        {"helperPid", "null"},
        {"helperCreationTime", "null"},
        {"recoveryRelaunchStarted", "false"},
        {"phase", R"("prepared")"},
        {"error", "null"},
        {"updatedAtUnixMs", "1700000000000"},
    };
  }
  // Replaces the value of every member with that key in place, so the key order stays as it was;
  // an absent key changes nothing.
  MarkerJson& set(std::string_view key, std::string value) {
    for (auto& [k, v] : members_) {
      if (k == key) v = std::move(value);
    }
    return *this;
  }
  // Removes every member with that key.
  MarkerJson& drop(std::string_view key) {
    std::erase_if(members_, [&](const auto& m) { return m.first == key; });
    return *this;
  }
  // Appends at the end even if the key already exists; this is how the duplicate-key cases are
  // built.
  MarkerJson& add(std::string key, std::string value) {
    members_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  // Joins the members as "key": value. The test out.size() > 1 is true once anything follows the
  // brace, so only the first member goes without a separator; for members a=1 and b=2 the result
  // is {"a": 1, "b": 2}.
  std::string object() const {
    std::string out = "{";
    for (const auto& [k, v] : members_) out += (out.size() > 1 ? ", \"" : "\"") + k + "\": " + v;
    return out + "}";
  }
  // Keeps only the values, in member order; this is the positional form of the record that the
  // reader also accepts.
  std::string array() const {
    std::string out = "[";
    for (const auto& [k, v] : members_) out += (out.size() > 1 ? ", " : "") + v;
    return out + "]";
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

TEST_F(MarkerTest, ReaderTableOfCases) {
  using Check = std::function<void(const UpdateAttempt&)>;
  // Each expected chain is the outer message, then ": ", then the parser's cause.
  const std::string kParse = "parse Windows update marker: ";
  const std::string kPhases =
      "expected one of `prepared`, `helper_ready`, `installer_running`, `failed`, "
      "`handoff_pending`, `complete`";
  struct Case {
    const char* name;
    std::string text;
    // The check callback runs only when the read succeeds.
    std::string error;  // the whole chain; empty when the read succeeds
    Check check = nullptr;
  };
  const Case cases[] = {
      {"all keys", MarkerJson().object(), "",
       [](const UpdateAttempt& a) {
         EXPECT_EQ(a.attempt_id, "3f2b8c1e-7d4a-4e5b-9c6d-0a1b2c3d4e5f");
         EXPECT_EQ(a.source_host_pid, 4242u);
         EXPECT_EQ(a.source_host_creation_time, 133579123456789012u);
         EXPECT_EQ(a.verified_artifact_path, path_from_utf8("C:\\updates\\update.nsis.zip"));
         EXPECT_EQ(a.relaunch_args, (std::vector<std::string>{"--x", "y"}));
         EXPECT_EQ(a.phase, UpdateAttemptPhase::kPrepared);
         EXPECT_EQ(a.updated_at_unix_ms, 1700000000000u);
       }},
      {"optional keys absent",
       MarkerJson().set("recoveryRelaunchStarted", "true").set("error", R"("x")")
           .drop("recoveryRelaunchStarted").drop("error").drop("helperPid")
           .drop("helperCreationTime").drop("installerExecutablePath")
           .drop("helperExpectedPublisher").object(),
       "",
       [](const UpdateAttempt& a) {
         // The value set before the drop is gone, so this shows that an absent flag defaults to
         // false and not to an earlier value.
         EXPECT_FALSE(a.recovery_relaunch_started);
         EXPECT_FALSE(a.error || a.helper_pid || a.helper_creation_time ||
                      a.installer_executable_path || a.helper_expected_publisher);
       }},
      {"optional values given",
       MarkerJson().set("helperExpectedPublisher", R"("Ovisk")")
           .set("installerExecutablePath", R"("C:\\i.exe")").set("helperPid", "4294967295")
           .set("helperCreationTime", "18446744073709551615").set("recoveryRelaunchStarted", "true")
           .set("error", R"("boom: cause")").object(),
       "",
       [](const UpdateAttempt& a) {
         EXPECT_EQ(a.helper_expected_publisher, "Ovisk");
         EXPECT_EQ(a.installer_executable_path, path_from_utf8("C:\\i.exe"));
         // The largest u32 and u64 values are accepted at the top of their ranges.
         EXPECT_EQ(a.helper_pid, 4294967295u);
         EXPECT_EQ(a.helper_creation_time, 18446744073709551615u);
         EXPECT_TRUE(a.recovery_relaunch_started);
         EXPECT_EQ(a.error, "boom: cause");
       }},
      {"unknown keys skipped",
       MarkerJson().add("extra", R"({"phase": [1, {"x": null}], "helperPid": -1})")
           .add("Phase", "7").object(),
       ""},
      {"phase missing", MarkerJson().drop("phase").object(), kParse + "missing field `phase`"},
      {"first missing key in table order",
       MarkerJson().drop("phase").drop("updatedAtUnixMs").drop("attemptId").object(),
       kParse + "missing field `attemptId`"},
      {"duplicate required key", MarkerJson().add("phase", R"("failed")").object(),
       kParse + "duplicate field `phase`"},
      {"duplicate optional key", MarkerJson().add("helperPid", "null").object(),
       kParse + "duplicate field `helperPid`"},
      {"duplicate defaulted key", MarkerJson().add("recoveryRelaunchStarted", "false").object(),
       kParse + "duplicate field `recoveryRelaunchStarted`"},
      {"phase names", MarkerJson().set("phase", R"("handoff_pending")").object(), "",
       [](const UpdateAttempt& a) { EXPECT_EQ(a.phase, UpdateAttemptPhase::kHandoffPending); }},
      {"phase in another letter case", MarkerJson().set("phase", R"("Complete")").object(),
       kParse + "unknown variant `Complete`, " + kPhases},
      {"phase as an object", MarkerJson().set("phase", R"({"complete": null})").object(), "",
       [](const UpdateAttempt& a) { EXPECT_EQ(a.phase, UpdateAttemptPhase::kComplete); }},
      {"phase object with a value", MarkerJson().set("phase", R"({"complete": 1})").object(),
       kParse + "invalid type: map, expected enum UpdateAttemptPhase"},
      {"phase null", MarkerJson().set("phase", "null").object(),
       kParse + "invalid type: null, expected enum UpdateAttemptPhase"},
      {"pid negative", MarkerJson().set("helperPid", "-1").object(),
       kParse + "invalid value: integer `-1`, expected u32"},
      {"pid above 32 bits", MarkerJson().set("sourceHostPid", "4294967296").object(),
       kParse + "invalid value: integer `4294967296`, expected u32"},
      {"pid as a fraction", MarkerJson().set("helperPid", "5.0").object(),
       kParse + "invalid type: floating point `5.0`, expected u32"},
      {"creation time above 64 bits",
       MarkerJson().set("helperCreationTime", "18446744073709551616").object(),
       kParse + "invalid type: floating point `18446744073709551616`, expected u64"},
      {"creation time with exponent", MarkerJson().set("sourceHostCreationTime", "1e3").object(),
       kParse + "invalid type: floating point `1e3`, expected u64"},
      {"time stamp at 2^128 - 1",
       MarkerJson().set("updatedAtUnixMs", "340282366920938463463374607431768211455").object(), "",
       [](const UpdateAttempt& a) { EXPECT_EQ(a.updated_at_unix_ms, ~static_cast<unsigned __int128>(0)); }},
      {"time stamp at 2^128",
       MarkerJson().set("updatedAtUnixMs", "340282366920938463463374607431768211456").object(),
       kParse + "invalid value: floating point `340282366920938463463374607431768211456`, expected u128"},
      {"time stamp negative", MarkerJson().set("updatedAtUnixMs", "-1").object(),
       kParse + "invalid value: integer `-1`, expected u128"},
      {"time stamp with fraction", MarkerJson().set("updatedAtUnixMs", "1.0").object(),
       kParse + "invalid type: floating point `1.0`, expected u128"},
      {"required text null", MarkerJson().set("attemptId", "null").object(),
       kParse + "invalid type: null, expected a string"},
      {"required flag null", MarkerJson().set("helperAuthenticodeRequired", "null").object(),
       kParse + "invalid type: null, expected a boolean"},
      {"defaulted flag null", MarkerJson().set("recoveryRelaunchStarted", "null").object(),
       kParse + "invalid type: null, expected a boolean"},
      {"argument not a string", MarkerJson().set("relaunchArgs", R"(["a", 1])").object(),
       kParse + "invalid type: integer `1`, expected a string"},
      {"blank lines after the value", MarkerJson().object() + "\r\n\n \t\n", ""},
      {"second value after the record", MarkerJson().object() + "\n{}",
       kParse + "trailing characters"},
      {"garbage after the record", MarkerJson().object() + "x", kParse + "trailing characters"},
      {"not a record", R"("prepared")",
       kParse + "invalid type: string \"prepared\", expected struct UpdateAttempt"},
      {"array of 20 values", MarkerJson().array(), ""},  // compared with the object below
      {"array of 19 values", MarkerJson().drop("updatedAtUnixMs").array(),
       kParse + "invalid length 19, expected struct UpdateAttempt with 20 elements"},
      {"array of 21 values", MarkerJson().add("extra", "null").array(),
       kParse + "trailing characters"},
  };
  // Every case rewrites the same marker file with kTruncate, so no text from an earlier case
  // remains.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(marker(), c.text);
    auto read = read_update_marker(marker());
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().chain();
      if (c.check) c.check(*read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().chain(), c.error);
    }
  }

  // The array form reads like the object form.
  write_text(marker(), MarkerJson().array());
  // After the table, the 20-value array and the object built from the same members must give equal
  // records.
  auto from_array = read_update_marker(marker());
  write_text(marker(), MarkerJson().object());
  auto from_object = read_update_marker(marker());
  ASSERT_TRUE(from_array && from_object);
  EXPECT_EQ(*from_array, *from_object);
}

// A missing file fails at the read step and keeps the system's not-found error, so callers can
// tell "no marker" from a broken one.
TEST_F(MarkerTest, ReadFailsForAMissingFileOrAByteOrderMark) {
  auto missing = read_update_marker(marker());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read Windows update marker");
  EXPECT_TRUE(platform::is_not_found(missing.error()));

  // A UTF-8 byte order mark before the JSON is a parse error, not something skipped.
  write_text(marker(), "\xEF\xBB\xBF" + MarkerJson().object());
  auto bom = read_update_marker(marker());
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error().message(), "parse Windows update marker");
}

TEST_F(MarkerTest, ReadRefusesAnOversizedMarker) {
  const std::string record = MarkerJson().object();
  // The record is padded with newlines to exactly kUpdateMarkerMaxBytes. Trailing whitespace is
  // accepted, so the size alone decides the outcome; one more byte is refused at the read step.
  write_text(marker(), record + std::string(kUpdateMarkerMaxBytes - record.size(), '\n'));
  ASSERT_TRUE(read_update_marker(marker()));  // at the cap
  write_text(marker(), record + std::string(kUpdateMarkerMaxBytes - record.size() + 1, '\n'));
  auto over = read_update_marker(marker());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().chain(), "read Windows update marker: file is larger than 4194304 bytes");
}

#ifndef _WIN32
// A FIFO would block the reader, a device would never end; a link planted as the temporary file
// must not redirect the write.
TEST_F(MarkerTest, RefusesWhatIsNotARegularFileAndNeverFollowsALink) {
  // A FIFO in the marker's place is refused as not a regular file, so the read returns instead of
  // waiting for a writer.
  ASSERT_EQ(::mkfifo(marker().c_str(), 0600), 0);
  auto fifo = read_update_marker(marker());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().chain(), "read Windows update marker: not a regular file");
  fs::remove(marker());
  // A link to a character device gets the same refusal, so the read never consumes an endless
  // device.
  fs::create_symlink("/dev/zero", marker());
  auto zero = read_update_marker(marker());
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().chain(), "read Windows update marker: not a regular file");
  fs::remove(marker());

  const fs::path victim = dir_ / "victim";
  write_text(victim, "keep me");
  // A link planted under the temporary file's name makes creating the temporary file fail instead
  // of writing through it. The victim keeps its text and no marker appears.
  fs::create_symlink(victim, temporary_file());
  UpdateAttempt record = prepared_record();
  auto written = write_update_marker(marker(), record);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "create Windows update marker temporary file");
  EXPECT_EQ(*platform::read_file(victim), "keep me");
  EXPECT_FALSE(fs::exists(marker()));
}
#endif

TEST_F(MarkerTest, RewriteWritesEveryKeyAndDropsUnknownOnes) {
  // Dropping defaulted and optional keys and adding an unknown one shows that a read followed by a
  // write normalises the file.
  write_text(marker(), MarkerJson().drop("recoveryRelaunchStarted").drop("error")
                           .drop("helperPid").add("extra", "[1, 2]").object());
  auto read = read_update_marker(marker());
  ASSERT_TRUE(read) << read.error().chain();
  ASSERT_TRUE(write_update_marker(marker(), *read));
  auto text = platform::read_file(marker());
  ASSERT_TRUE(text);
  // The written text is parsed again to list its keys in written order: all 20 appear in a fixed
  // order, absent values are written out as defaults or null, and "extra" is gone.
  auto written = json::parse_strict(*text);
  ASSERT_TRUE(written);
  std::vector<std::string> keys;
  for (const auto& [key, value] : written->members()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "attemptId", "sourceVersion", "targetVersion", "sourceHostPid",
                      "sourceHostCreationTime", "verifiedArtifactPath", "verifiedArtifactSha256",
                      "currentExecutablePath", "relaunchArgs", "helperExecutablePath",
                      "helperBundleSha256", "helperAuthenticodeRequired", "helperExpectedPublisher",
                      "installerExecutablePath", "helperPid", "helperCreationTime",
                      "recoveryRelaunchStarted", "phase", "error", "updatedAtUnixMs"}));
  EXPECT_EQ(*written->find("recoveryRelaunchStarted"), json::Value::boolean(false));
  EXPECT_TRUE(written->find("helperPid")->is_null());
}

TEST_F(MarkerTest, LeftoverTemporaryFileOfThisProcessFailsTheWriteAndKeepsTheMarker) {
  // The temporary file's name is fixed, whatever the marker is called.
  const fs::path renamed_marker = dir_ / "renamed-marker.json";
  UpdateAttempt old_record = prepared_record();
  ASSERT_TRUE(write_update_marker(renamed_marker, old_record));
  write_text(temporary_file(), "left by an earlier write");

  // A second attempt fails the same way, which shows the first failure did not remove the leftover
  // file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UpdateAttempt next = prepared_record();
    next.phase = UpdateAttemptPhase::kHelperReady;
    auto written = write_update_marker(renamed_marker, next);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "create Windows update marker temporary file");
    // The failure carries the operating system's error code from the file creation.
    EXPECT_TRUE(written.error().os_code().has_value());
    // The stamp is set on the caller's record before the temporary file is created, so it stays
    // even when the write fails.
    EXPECT_NE(next.updated_at_unix_ms, 0u);  // the caller's copy keeps the new stamp
  }
  auto read = read_update_marker(renamed_marker);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(*read, old_record);
  EXPECT_EQ(*platform::read_file(temporary_file()), "left by an earlier write");
}

TEST_F(MarkerTest, WriteFailuresLeaveTheOldMarkerAndNoTemporaryFile) {
  UpdateAttempt old_record = prepared_record();
  ASSERT_TRUE(write_update_marker(marker(), old_record));

#ifdef _WIN32
  // A lone surrogate on Windows and a 0xFF byte elsewhere give paths that cannot be converted to
  // UTF-8.
  const fs::path not_unicode = fs::path(L"C:\\\xD800.zip");
#else
  const fs::path not_unicode = fs::path("/tmp/\xFF.zip");
#endif
  struct Case {
    const char* name;
    std::function<void(UpdateAttempt&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"artifact path", [&](UpdateAttempt& a) { a.verified_artifact_path = not_unicode; },
       "path contains invalid UTF-8 characters"},
      {"installer path", [&](UpdateAttempt& a) { a.installer_executable_path = not_unicode; },
       "path contains invalid UTF-8 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateAttempt next = prepared_record();
    c.change(next);
    auto written = write_update_marker(marker(), next);
    ASSERT_FALSE(written);
    // The chain is only the conversion message, with no write-step prefix.
    EXPECT_EQ(written.error().chain(), c.error);
    // The old marker still reads back unchanged, and no temporary file is listed.
    EXPECT_EQ(*read_update_marker(marker()), old_record);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"windows-update-attempt.json"});
  }

  // A folder in the marker's place cannot be replaced: the temporary file is removed again.
  const fs::path blocked = dir_ / "blocked";
  // A non-empty folder in the marker's place makes the replacement step fail; the temporary file
  // made before it must then be deleted.
  ASSERT_TRUE(platform::create_dir_all(blocked / "inside"));
  UpdateAttempt next = prepared_record();
  auto written = write_update_marker(blocked, next);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "atomically replace Windows update marker");
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"blocked", "windows-update-attempt.json"}));
}

TEST_F(MarkerTest, MarkerPathWithoutParentIsRefused) {
  // An empty path and the filesystem root have no parent folder for the marker and its temporary
  // file, so both are refused.
  for (const fs::path& path : {fs::path(), fs::current_path().root_path()}) {
    SCOPED_TRACE(path.string());
    UpdateAttempt a = prepared_record();
    auto written = write_update_marker(path, a);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().chain(), "Windows update marker has no parent");
  }
}

TEST_F(MarkerTest, MissingFoldersAreCreated) {
  // Two missing folder levels above the marker are created by the write.
  const fs::path nested = dir_ / "a" / "b" / kUpdateMarkerFileName;
  UpdateAttempt a = failed_record();
  ASSERT_TRUE(write_update_marker(nested, a));
  EXPECT_EQ(*read_update_marker(nested), a);
}

// Readers open the marker with full sharing and close it at once; on Windows even such a reader
// blocks a replacement for that moment, and the writer must wait it out rather than fail.
TEST_F(MarkerTest, ReadersNeverMakeAWriteFail) {
  UpdateAttempt record = prepared_record();
  ASSERT_TRUE(write_update_marker(marker(), record));

  {
    // A reader holds the marker open for 150 ms on another thread; the write below must wait for
    // it instead of failing.
    auto held = platform::InputFile::open(marker());
    ASSERT_TRUE(held);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      held->close();
    });
    record.phase = UpdateAttemptPhase::kHelperReady;
    auto written = write_update_marker(marker(), record);
    // The thread is joined before asserting, so it never outlives held.
    release.join();
    ASSERT_TRUE(written) << written.error().chain();
    EXPECT_EQ(read_update_marker(marker())->phase, UpdateAttemptPhase::kHelperReady);
  }

  // read_errors is touched only by the reader thread until the join, and the main thread reads it
  // only after that, so it needs no lock.
  std::atomic<bool> stop = false;
  std::atomic<int> reads = 0;
  std::vector<std::string> read_errors;
  std::thread reader([&] {
    while (!stop) {
      auto read = read_update_marker(marker());
      if (!read) {
        read_errors.push_back(read.error().chain());
      } else if (read->attempt_id != record.attempt_id) {
        read_errors.push_back("another record");
      }
      ++reads;
      // A reader that polls far faster than the helper's 100 ms, but still lets go between reads.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::optional<std::string> write_error;
  for (int i = 0; i < 200 && !write_error; ++i) {
    // The size of the record changes on every write: i % 7 arguments of i 'x's, so i = 9 gives 2
    // arguments of 9 characters each.
    record.relaunch_args.assign(static_cast<std::size_t>(i % 7), std::string(i, 'x'));
    auto written = write_update_marker(marker(), record);
    if (!written) write_error = written.error().chain();
  }
  // The reader is stopped and joined before any check reads its results.
  stop = true;
  reader.join();
  ASSERT_FALSE(write_error) << *write_error;
  // The streamed message is built only when the expectation fails, so front() is read only when
  // there is an error.
  EXPECT_TRUE(read_errors.empty()) << read_errors.front();
  // After all writes the marker holds the last record exactly, stamp included.
  EXPECT_EQ(*read_update_marker(marker()), record);
}

}  // namespace
}  // namespace ovisk::windows_update
