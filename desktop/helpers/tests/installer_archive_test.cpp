/*
 * Tests extract_installer, which takes the single root installer out of a zip archive into a
 * staging folder and returns its path with a held handle. Each test builds archives with write_zip
 * in a fresh folder under the canonical temp directory. The cases cover the size cap, name rules,
 * link entries, corrupt data, non-zip input and name clashes. After every case the staging folder
 * must be empty again.
 */
#include "installer_archive.h"

#include <gtest/gtest.h>

#include "ovisk/platform/files.h"
#include "ovisk/platform/os_error.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"
#include "windows_update/remove_tree.h"
#include "zip_fixture.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace ovisk::updater_helper {
namespace {

using testing::ZipEntry;
using Kind = ZipEntry::Kind;

// Expected error chains are compared whole, so a change in wording fails these tests.
constexpr char kOneRoot[] = "NSIS updater archive must contain only one root executable";
constexpr char kUnsafe[] = "updater archive contains an unsafe path";

class InstallerArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonicalized so that expected paths match the canonical path the extractor returns, even
    // when the temp directory is reached through a link.
    auto tmp = platform::canonicalize(fs::temp_directory_path());
    ASSERT_TRUE(tmp);
    dir_ = *tmp / ("ovisk-archive-" + platform::new_uuid_v4());
    ASSERT_TRUE(platform::create_dir_all(dir_ / "staging"));
  }
  void TearDown() override {
    // A failed removal fails the test, so anything the extractor leaves behind or still held shows
    // up here.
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

// Within the cap, which holds against the size an entry declares and against the bytes it really
// inflates to.
TEST_F(InstallerArchiveTest, AcceptsExactlyOneRootInstallerWithinTheCap) {
  const std::string program(20000, 'p');
  // A 64 KiB cap keeps the size cases small; the error text shows it as 65536 bytes.
  constexpr std::uint64_t kCap = 64 * 1024;
  const std::string at_cap(kCap, 'a');
  const std::string past_cap(kCap + 1, 'a');
  const std::string too_large = "NSIS updater installer is larger than 65536 bytes";
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string error;  // empty: "setup-1.exe" is extracted
    // Cases that set no cap use the real limit, which the last line pins to 1 GiB.
    std::uint64_t cap = kMaxInstallerBytes;
  };
  // ZipEntry's fourth field marks an entry stored uncompressed, and the fifth overrides its
  // declared size. The third and fourth rows under-declare their size, which shows the cap also
  // holds against the bytes actually inflated.
  const Case cases[] = {
      {"exactly the cap", {{"setup-1.exe", at_cap}}, "", kCap},
      {"one byte past it", {{"setup-1.exe", past_cap}}, too_large, kCap},
      {"declared small, inflating far past it", {{"setup-1.exe", std::string(16 * kCap, 'a'), Kind::kFile, false, 100}},
       too_large, kCap},
      {"declared as the cap, one byte more", {{"setup-1.exe", past_cap, Kind::kFile, false, kCap}}, too_large, kCap},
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
    auto extracted = extract_installer(archive(c.entries), staging(), c.cap);
    if (c.error.empty()) {
      ASSERT_TRUE(extracted) << extracted.error().chain();
      EXPECT_EQ(extracted->path, *platform::canonicalize(staging() / "setup-1.exe"));
      // In every passing case the installer is the last entry, so its data are the expected
      // content.
      EXPECT_EQ(*platform::read_file(extracted->path), c.entries.back().data);
#ifndef _WIN32
      struct stat st {};
      ASSERT_EQ(::stat(extracted->path.c_str(), &st), 0);
      // Exactly owner read, write and execute, with no group, other or special bits.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
#endif
      // The handle is released first, since on Windows the held file cannot be deleted.
      extracted->held.close();
      fs::remove(extracted->path);
    } else {
      ASSERT_FALSE(extracted);
      EXPECT_EQ(extracted.error().chain(), c.error);
    }
    // Failures must leave nothing behind, and the success branch removed its own file, so the
    // folder is empty after every case.
    EXPECT_TRUE(fs::is_empty(staging()));
  }
  EXPECT_EQ(kMaxInstallerBytes, std::uint64_t{1} << 30);
}

// The installer comes back held open: on Windows nobody can change, replace or delete it until it
// is let go.
TEST_F(InstallerArchiveTest, TheExtractedInstallerIsHeldAgainstChange) {
  auto extracted = extract_installer(archive({{"setup.exe", "program"}}), staging());
  ASSERT_TRUE(extracted) << extracted.error().chain();
#ifdef _WIN32
  // Opening for writing, deleting and renaming must each fail while the handle is held.
  auto writer = platform::OutputFile::open(extracted->path, platform::OutputFile::Mode::kTruncate);
  ASSERT_FALSE(writer);
  EXPECT_TRUE(platform::is_sharing_conflict(writer.error())) << writer.error().chain();
  EXPECT_FALSE(DeleteFileW(extracted->path.c_str()));
  EXPECT_FALSE(MoveFileExW(extracted->path.c_str(), (dir_ / "moved.exe").c_str(), 0));
#endif
  // After release the content is unchanged, and the file can be opened for writing again.
  extracted->held.close();
  EXPECT_EQ(*platform::read_file(extracted->path), "program");
  auto writer_after = platform::OutputFile::open(extracted->path, platform::OutputFile::Mode::kTruncate);
  EXPECT_TRUE(writer_after) << writer_after.error().chain();
}

TEST_F(InstallerArchiveTest, ReadFailuresLeaveTheirCause) {
  // A stored entry whose data changed after the archive was written fails its CRC check.
  fs::path path = archive({{"setup.exe", std::string(1000, 'a'), Kind::kFile, true}});
  {
    auto bytes = platform::read_file(path);
    ASSERT_TRUE(bytes);
    std::string text = *bytes;
    // A run of fifty a's appears in the file only if the entry was stored uncompressed. Flipping
    // one byte then breaks the data without touching the recorded CRC.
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
  // A missing archive returns the system's error with no context added.
  EXPECT_EQ(missing.error().messages().size(), 1u);  // the system's error

  auto output = platform::OutputFile::open(dir_ / "not.zip", platform::OutputFile::Mode::kNew);
  ASSERT_TRUE(output->write("not a zip"));
  output->close();
  auto not_zip = extract_installer(dir_ / "not.zip", staging());
  ASSERT_FALSE(not_zip);
  // Only the outermost message is fixed; the cause beneath it depends on the zip reader.
  EXPECT_EQ(not_zip.error().message(), "open NSIS updater archive");

  // An installer of that name already in the staging folder stays as it was.
  const fs::path other = dir_ / "other";
  ASSERT_TRUE(platform::create_dir_all(other));
  auto existing = platform::OutputFile::open(other / "setup.exe", platform::OutputFile::Mode::kNew);
  ASSERT_TRUE(existing);
  ASSERT_TRUE(existing->write("old"));
  existing->close();
  // The target folder already holds setup.exe, so creating the staged file fails and the old
  // content must survive.
  auto clash = extract_installer(archive({{"setup.exe", "new"}}), other);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "create staged NSIS installer");
  EXPECT_EQ(*platform::read_file(other / "setup.exe"), "old");
}

}  // namespace
}  // namespace ovisk::updater_helper
