#include "windows_update/staging_dir.h"

#include <gtest/gtest.h>

#include <system_error>

#include "ovisk/platform/environment.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"
#include "windows_update/remove_tree.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ovisk::windows_update {
namespace {

constexpr char kAttemptId[] = "3f2b8c1e-7d4a-4e5b-9c6d-0a1b2c3d4e5f";
constexpr char kOtherId[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// A link to the folder `target` at `link`, when this system can make one (Wine 8 claims success
// for CreateSymbolicLinkW without making a link).
bool make_dir_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return !ec && exists_no_follow(link);
}

class StagingDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = platform::canonicalize(fs::temp_directory_path());
    ASSERT_TRUE(tmp);
    root_ = *tmp / ("ovisk-staging-" + platform::new_uuid_v4());
    updates_ = root_ / "windows" / "updates";
    outside_ = root_ / "outside";
    ASSERT_TRUE(platform::create_dir_all(updates_));
    ASSERT_TRUE(platform::create_dir_all(outside_));
    write(outside_ / "keep.txt", "keep");
  }
  // Never std::filesystem::remove_all here: it follows links under Wine.
  void TearDown() override {
    EXPECT_TRUE(remove_tree_without_links(root_.parent_path(), root_.filename()));
  }

  void write(const fs::path& path, std::string_view text) {
    ASSERT_TRUE(platform::create_dir_all(path.parent_path()));
    auto f = platform::OutputFile::open(path, platform::OutputFile::Mode::kTruncate);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(text));
  }
  // A staging folder as staging leaves it, plus a nested folder.
  fs::path stage(const std::string& id) {
    fs::path dir = updates_ / id;
    write(dir / "update.nsis.zip", "zip");
    write(dir / "ovisk-desktop-updater.exe", "helper");
    write(dir / "nested" / "deeper" / "file.txt", "x");
    return dir;
  }
  UpdateAttempt attempt(const std::string& id, const fs::path& helper) {
    UpdateAttempt a;
    a.attempt_id = id;
    a.helper_executable_path = helper;
    return a;
  }
  bool outside_intact() {
    auto text = platform::read_file(outside_ / "keep.txt");
    return text && *text == "keep";
  }

  fs::path root_, updates_, outside_;
};

TEST_F(StagingDirTest, RemovesOnlyTheAttemptsOwnFolder) {
  fs::path dir = stage(kAttemptId);
  fs::path sibling = stage(kOtherId);
  ASSERT_TRUE(remove_attempt_staging_dir(updates_, attempt(kAttemptId, dir / "ovisk-desktop-updater.exe")));
  EXPECT_FALSE(exists_no_follow(dir));
  EXPECT_TRUE(exists_no_follow(sibling / "update.nsis.zip"));
  EXPECT_TRUE(exists_no_follow(updates_));

  // Gone already, or no updates folder at all: removed.
  EXPECT_TRUE(remove_attempt_staging_dir(updates_, attempt(kAttemptId, dir / "ovisk-desktop-updater.exe")));
  EXPECT_TRUE(remove_attempt_staging_dir(root_ / "none" / "updates",
                                         attempt(kAttemptId, root_ / "none" / "updates" / kAttemptId / "h.exe")));
}

TEST_F(StagingDirTest, RefusesEveryOtherFolder) {
  fs::path dir = stage(kAttemptId);
  fs::path elsewhere = root_ / "elsewhere" / kAttemptId;
  write(elsewhere / "ovisk-desktop-updater.exe", "helper");
  struct Case {
    const char* name;
    std::string id;
    fs::path helper;
  };
  const Case cases[] = {
      {"same id in another folder", kAttemptId, elsewhere / "ovisk-desktop-updater.exe"},
      {"the updates folder itself", kAttemptId, updates_ / "ovisk-desktop-updater.exe"},
      {"another attempt's folder", kAttemptId, updates_ / kOtherId / "ovisk-desktop-updater.exe"},
      {"a parent step in the helper path", kAttemptId,
       updates_ / kAttemptId / ".." / ".." / "outside" / kAttemptId / "h.exe"},
      {"an id that is a path", std::string("../") + kAttemptId, dir / "ovisk-desktop-updater.exe"},
      {"an id that names the parent", "..", updates_ / ".." / "h.exe"},
      {"an empty id", "", updates_ / "h.exe"},
      {"a helper path without folder", kAttemptId, "h.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto removed = remove_attempt_staging_dir(updates_, attempt(c.id, c.helper));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), kStagingDirRefused);
  }
  EXPECT_TRUE(exists_no_follow(dir / "nested" / "deeper" / "file.txt"));
  EXPECT_TRUE(exists_no_follow(elsewhere / "ovisk-desktop-updater.exe"));
  EXPECT_TRUE(outside_intact());
}

TEST_F(StagingDirTest, LinksAreRemovedNeverFollowed) {
  fs::path dir = stage(kAttemptId);
  if (!make_dir_link(outside_, dir / "nested" / "escape")) GTEST_SKIP() << "no program can make links here";
  ASSERT_TRUE(make_dir_link(outside_, dir / "escape"));
  ASSERT_TRUE(outside_intact());
  ASSERT_TRUE(remove_attempt_staging_dir(updates_, attempt(kAttemptId, dir / "ovisk-desktop-updater.exe")));
  EXPECT_FALSE(exists_no_follow(dir));
  EXPECT_TRUE(outside_intact());

  // The attempt's folder itself a link: the link goes, its target stays.
  ASSERT_TRUE(make_dir_link(outside_, updates_ / kAttemptId));
  ASSERT_TRUE(remove_attempt_staging_dir(updates_, attempt(kAttemptId, updates_ / kAttemptId / "h.exe")));
  EXPECT_FALSE(exists_no_follow(updates_ / kAttemptId));
  EXPECT_TRUE(outside_intact());
}

#ifdef _WIN32
// Under Wine the test run plants absolute Unix links, which Wine shows as reparse points (and
// which its MoveFileExW would follow): the folder that OVISK_TEST_PLANTED_LINKS names holds
// "outside/keep.txt", an empty folder "vacant" and "updates" with the attempt's folder (links
// "escape" and "nested/escape" to "outside" inside it) and another attempt's folder that is itself
// a link to "vacant".
TEST(PlantedLinks, AreRemovedNeverFollowed) {
  auto planted = platform::get_env("OVISK_TEST_PLANTED_LINKS");
  if (!planted) GTEST_SKIP() << "no planted links in this run";
  const fs::path dir = platform::path_from_utf8(*planted);
  const fs::path updates = dir / "updates";
  auto intact = [&] {
    return platform::read_file(dir / "outside" / "keep.txt").value_or("") == "keep\n" &&
           exists_no_follow(dir / "vacant");
  };
  ASSERT_TRUE(intact());
  ASSERT_NE(GetFileAttributesW((updates / kAttemptId / "escape").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  UpdateAttempt a;
  a.attempt_id = kAttemptId;
  a.helper_executable_path = updates / kAttemptId / "ovisk-desktop-updater.exe";
  // Wine 8 follows a Unix link to a folder even through a handle opened on the reparse point: the
  // handle then names the target, outside the folder being removed, and is refused there (where
  // an empty target would otherwise go in the link's place). Either way the targets stay whole.
  auto check_removed = [&](const Result<void>& removed, const fs::path& folder) {
    if (removed) {
      EXPECT_FALSE(exists_no_follow(folder));
    } else {
      EXPECT_EQ(removed.error().chain(), kRemoveTreeOutside);
    }
    EXPECT_TRUE(intact());
  };
  check_removed(remove_attempt_staging_dir(updates, a), updates / kAttemptId);

  a.attempt_id = kOtherId;
  a.helper_executable_path = updates / kOtherId / "ovisk-desktop-updater.exe";
  check_removed(remove_attempt_staging_dir(updates, a), updates / kOtherId);
}

TEST_F(StagingDirTest, ReadOnlyFilesAreRemoved) {
  fs::path dir = stage(kAttemptId);
  ASSERT_TRUE(SetFileAttributesW((dir / "update.nsis.zip").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(remove_attempt_staging_dir(updates_, attempt(kAttemptId, dir / "ovisk-desktop-updater.exe")));
  EXPECT_FALSE(exists_no_follow(dir));
}
#endif

}  // namespace
}  // namespace ovisk::windows_update
