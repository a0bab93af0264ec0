#include "installer_archive.h"

#include <gtest/gtest.h>

#include "ovisk/platform/files.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"
#include "windows_update/remove_tree.h"
#include "zip_fixture.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace ovisk::updater_helper {
namespace {

using testing::ZipEntry;
using Kind = ZipEntry::Kind;

constexpr char kOneRoot[] = "NSIS updater archive must contain only one root executable";
constexpr char kUnsafe[] = "updater archive contains an unsafe path";

class InstallerArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = platform::canonicalize(fs::temp_directory_path());
    ASSERT_TRUE(tmp);
    dir_ = *tmp / ("ovisk-archive-" + platform::new_uuid_v4());
    ASSERT_TRUE(platform::create_dir_all(dir_ / "staging"));
  }
  void TearDown() override {
    EXPECT_TRUE(windows_update::remove_tree_without_links(dir_.parent_path(), dir_.filename()));
  }
  fs::path archive(const std::vector<ZipEntry>& entries) {
    fs::path path = dir_ / "update.nsis.zip";
    testing::write_zip(path, entries);
    return path;
  }
  fs::path staging() const { return dir_ / "staging"; }

  fs::path dir_;
};

TEST_F(InstallerArchiveTest, AcceptsExactlyOneRootInstaller) {
  const std::string program(20000, 'p');
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string error;  // empty: "setup-1.exe" is extracted
  };
  const Case cases[] = {
      {"installer and a directory", {{"docs/", "", Kind::kDirectory}, {"setup-1.exe", program}}, ""},
      {"no entries", {}, "NSIS updater archive contains no installer"},
      {"only a directory", {{"docs/", "", Kind::kDirectory}}, "NSIS updater archive contains no installer"},
      {"a root text file too", {{"setup-1.exe", program}, {"readme.txt", "x"}}, kOneRoot},
      {"installer in a folder", {{"a/setup.exe", program}}, kOneRoot},
      {"extension in upper case", {{"SETUP.EXE", program}}, kOneRoot},
      {"parent step", {{"../x.exe", program}}, kUnsafe},
      {"absolute", {{"/tmp/x.exe", program}}, kUnsafe},
      {"drive letter", {{"C:x.exe", program}}, kUnsafe},
      {"device", {{"nul.exe", program}}, kUnsafe},
      {"unsafe after a good entry", {{"setup-1.exe", program}, {"..\\x.exe", program}}, kUnsafe},
      {"two installers", {{"setup-1.exe", program}, {"setup-2.exe", program}},
       "NSIS updater archive contains multiple installers"},
      {"a link", {{"setup-1.exe", "/bin/sh", Kind::kUnixLink}}, "NSIS updater archive cannot contain links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto extracted = extract_installer(archive(c.entries), staging());
    if (c.error.empty()) {
      ASSERT_TRUE(extracted) << extracted.error().chain();
      EXPECT_EQ(*extracted, *platform::canonicalize(staging() / "setup-1.exe"));
      EXPECT_EQ(*platform::read_file(*extracted), program);
#ifndef _WIN32
      struct stat st {};
      ASSERT_EQ(::stat(extracted->c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
#endif
      fs::remove(*extracted);
    } else {
      ASSERT_FALSE(extracted);
      EXPECT_EQ(extracted.error().chain(), c.error);
    }
    EXPECT_TRUE(fs::is_empty(staging()));
  }
}

TEST_F(InstallerArchiveTest, ReadFailuresLeaveTheirCause) {
  // A stored entry whose data changed after the archive was written fails its CRC check.
  fs::path path = archive({{"setup.exe", std::string(1000, 'a'), Kind::kFile, true}});
  {
    auto bytes = platform::read_file(path);
    ASSERT_TRUE(bytes);
    std::string text = *bytes;
    auto at = text.find(std::string(50, 'a'));
    ASSERT_NE(at, std::string::npos) << "expected the entry stored";
    text[at] = 'b';
    auto out = platform::OutputFile::open(path, platform::OutputFile::Mode::kTruncate);
    ASSERT_TRUE(out->write(text));
  }
  auto corrupt = extract_installer(path, staging());
  ASSERT_FALSE(corrupt);
  EXPECT_NE(corrupt.error().chain().find("CRC"), std::string::npos) << corrupt.error().chain();

  auto missing = extract_installer(dir_ / "missing.zip", staging());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().messages().size(), 1u);  // the system's error

  auto output = platform::OutputFile::open(dir_ / "not.zip", platform::OutputFile::Mode::kNew);
  ASSERT_TRUE(output->write("not a zip"));
  output->close();
  auto not_zip = extract_installer(dir_ / "not.zip", staging());
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().message(), "open NSIS updater archive");

  // An installer of that name already in the staging folder stays as it was.
  const fs::path other = dir_ / "other";
  ASSERT_TRUE(platform::create_dir_all(other));
  auto existing = platform::OutputFile::open(other / "setup.exe", platform::OutputFile::Mode::kNew);
  ASSERT_TRUE(existing);
  ASSERT_TRUE(existing->write("old"));
  existing->close();
  auto clash = extract_installer(archive({{"setup.exe", "new"}}), other);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "create staged NSIS installer");
  EXPECT_EQ(*platform::read_file(other / "setup.exe"), "old");
}

}  // namespace
}  // namespace ovisk::updater_helper
