#include "ovisk/platform/files.h"

#include <gtest/gtest.h>

#include "ovisk/platform/os_error.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"

namespace ovisk::platform {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ovisk-files-" + new_uuid_v4());
    ASSERT_TRUE(create_dir_all(dir_));
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FilesTest, ReplacesTargetWithWrittenFile) {
  fs::path target = dir_ / "state.json";
  fs::path tmp = dir_ / "state.json.tmp";
  for (std::string content : {"first\n", "second, longer\n"}) {
    auto f = OutputFile::open(tmp, OutputFile::Mode::kTruncate);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(content));
    ASSERT_TRUE(f->sync());
    ASSERT_TRUE(replace_file(tmp, target));
    f->close();
    EXPECT_EQ(*read_file(target), content);
    EXPECT_FALSE(fs::exists(tmp));
  }
}

TEST_F(FilesTest, NewFileRefusesExistingOne) {
  fs::path p = dir_ / "once";
  ASSERT_TRUE(OutputFile::open(p, OutputFile::Mode::kNew));
  auto again = OutputFile::open(p, OutputFile::Mode::kNew);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().os_code().has_value());
}

TEST_F(FilesTest, ReportsMissingFilesAsNotFound) {
  auto r = read_file(dir_ / "missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_not_found(r.error()));
  EXPECT_NE(r.error().message().find("(os error "), std::string::npos);
  auto other = read_file(dir_);  // a folder: some other failure
  if (!other) {
    EXPECT_FALSE(is_not_found(other.error()));
  }
}

TEST_F(FilesTest, CreateDirectoriesRefusesAFileInTheWay) {
  ASSERT_TRUE(create_dir_all(dir_ / "a" / "b"));
  ASSERT_TRUE(create_dir_all(dir_ / "a" / "b"));
  ASSERT_TRUE(OutputFile::open(dir_ / "file", OutputFile::Mode::kNew));
  EXPECT_FALSE(create_dir_all(dir_ / "file"));
  EXPECT_FALSE(create_dir_all(dir_ / "file" / "below"));
}

TEST_F(FilesTest, CanonicalizesExistingPathsOnly) {
  ASSERT_TRUE(create_dir_all(dir_ / "x"));
  auto c = canonicalize(dir_ / "x" / ".." / "x");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->filename(), "x");
#ifdef _WIN32
  EXPECT_TRUE(c->native().starts_with(L"\\\\?\\"));  // the verbatim form
#else
  EXPECT_TRUE(c->is_absolute());
#endif
  EXPECT_FALSE(canonicalize(dir_ / "missing"));
}

}  // namespace
}  // namespace ovisk::platform
