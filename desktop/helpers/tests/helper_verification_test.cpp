/*
 * Tests the updater helper file checks: hashing a file to lower-case hex, verifying a helper
 * against an expected digest and publisher settings, and copying a bundled helper to a new staged
 * path. Each test gets a fresh folder under the system temp directory, which file_with fills and
 * TearDown deletes.
 */
#include "windows_update/helper_verification.h"

#include <gtest/gtest.h>

#include "ovisk/base/text.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/os_error.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace ovisk::windows_update {
namespace {

// The digest the tests expect from an empty file; the first test confirms it for a file written
// with no content.
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class HelperFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random UUID per test keeps concurrent or leftover runs from sharing a folder.
    dir_ = fs::temp_directory_path() / ("ovisk-helper-" + platform::new_uuid_v4());
    ASSERT_TRUE(platform::create_dir_all(dir_));
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file_with(const std::string& name, std::string_view content) {
    fs::path path = dir_ / name;
    // kTruncate lets the same name be rewritten within one test.
    auto f = platform::OutputFile::open(path, platform::OutputFile::Mode::kTruncate);
    EXPECT_TRUE(f);
    EXPECT_TRUE(f->write(content));
    return path;
  }

  fs::path dir_;
};

TEST_F(HelperFilesTest, HashesFilesOfAnySizeInLowerCase) {
  std::string large(300000, '\0');  // more than two 128 KiB blocks
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 251);
  EXPECT_EQ(*sha256_file_hex(file_with("empty", "")), kEmptyDigest);
  // Checked against the in-memory hash rendered by to_hex, so both the reading across block
  // boundaries and the lower-case output are covered.
  EXPECT_EQ(*sha256_file_hex(file_with("large", large)), to_hex(sha256(large)));

  auto missing = sha256_file_hex(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::is_not_found(missing.error()));
  EXPECT_EQ(missing.error().messages().size(), 1u);  // the system's error, without context
}

TEST_F(HelperFilesTest, VerifiesDigestAndPublisherClaimsInOrder) {
  const fs::path helper = file_with("helper.exe", "");
  const std::string upper = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  const std::string kMismatch = "updater helper does not match the build-time bundle manifest";
  const std::string kClaim = "development updater helper cannot claim a signed publisher";
  const std::string kUnconfigured = "release updater helper publisher is not configured";
  struct Case {
    const char* name;
    std::string digest;
    bool authenticode;
    std::optional<std::string> publisher;
    std::string error;  // empty: verification passes
  };
  // The digest is compared exactly, so the upper-case form of the right digest is a mismatch, and
  // a mismatch is reported before any publisher or Authenticode rule. A publisher, even an empty
  // one, is refused without Authenticode. With Authenticode, a missing or whitespace-only
  // publisher counts as unconfigured.
  const Case cases[] = {
      {"digest only", kEmptyDigest, false, std::nullopt, ""},
      {"digest in upper case", upper, false, std::nullopt, kMismatch},
      {"another digest", std::string(64, '0'), false, std::nullopt, kMismatch},
      {"wrong digest before the publisher claim", std::string(64, '0'), false, "Ovisk", kMismatch},
      {"publisher without Authenticode", kEmptyDigest, false, "Ovisk", kClaim},
      {"empty publisher without Authenticode", kEmptyDigest, false, "", kClaim},
      {"wrong digest before Authenticode", upper, true, "Ovisk", kMismatch},
      {"Authenticode without publisher", kEmptyDigest, true, std::nullopt, kUnconfigured},
      {"Authenticode with blank publisher", kEmptyDigest, true, " \t\u3000 ", kUnconfigured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_updater_helper(helper, c.digest, c.authenticode, c.publisher);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << verified.error().chain();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().chain(), c.error);
    }
  }

  // A missing helper fails with the not-found error from opening it, before any digest comparison.
  auto missing = verify_updater_helper(dir_ / "missing.exe", kEmptyDigest, false, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::is_not_found(missing.error()));
}

// Where Authenticode does not exist, a helper that must be signed is never accepted.
TEST_F(HelperFilesTest, RequiredAuthenticodeFailsClosedWithoutWindows) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows checks the signature itself";
#else
  const fs::path helper = file_with("helper.exe", "");
  // Digest and publisher are both acceptable here, so the failure can only come from the
  // Authenticode step.
  auto verified = verify_updater_helper(helper, kEmptyDigest, true, "Ovisk");
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().chain(),
            "updater helper Authenticode verification failed: Authenticode signatures cannot be "
            "checked on this platform");
#endif
}

TEST_F(HelperFilesTest, StagesANewExecutableCopy) {
  const std::string content(200000, 'h');
  const fs::path bundled = file_with("bundled.exe", content);
  fs::create_directories(dir_ / "staging");
  const fs::path staged = dir_ / "staging" / "ovisk-desktop-updater.exe";

  // The returned path must be the canonical form of the destination, and the copy must match the
  // bundled content byte for byte.
  auto copy = stage_updater_helper(bundled, staged);
  ASSERT_TRUE(copy) << copy.error().chain();
  EXPECT_EQ(*copy, *platform::canonicalize(staged));
  EXPECT_EQ(*platform::read_file(staged), content);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0100, 0100u);  // the host starts the copy
#endif

  // An existing file is never overwritten.
  const fs::path occupied = file_with("occupied.exe", "keep me");
  auto again = stage_updater_helper(bundled, occupied);
  ASSERT_FALSE(again);
  // Only the outermost message is compared, so the system error beneath it may differ by platform.
  EXPECT_EQ(again.error().message(), "create staged Windows updater helper");
  EXPECT_EQ(*platform::read_file(occupied), "keep me");

  auto no_source = stage_updater_helper(dir_ / "missing.exe", dir_ / "never.exe");
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error().message(), "open bundled Windows updater helper");
  // The source is opened before the destination is created, so a missing source leaves no empty
  // file behind.
  EXPECT_FALSE(fs::exists(dir_ / "never.exe"));
}

}  // namespace
}  // namespace ovisk::windows_update
