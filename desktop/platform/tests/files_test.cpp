/*
 * Tests the file layer: replacing a target with a freshly written file, exclusive and
 * leftover-removing creation, not-found errors, recursive folder creation, capped reads of regular
 * files, unshared input files, and a replacement that waits out a reader. Each test works in its
 * own folder under the temp directory, made in SetUp and removed in TearDown. Platform branches
 * show where Windows and POSIX are expected to differ, for example in what an open file keeps
 * others from doing.
 */
#include "ovisk/platform/files.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>

#include <cerrno>
#endif

#include "ovisk/platform/os_error.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"

namespace ovisk::platform {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The UUID in the name keeps concurrent runs out of each other's folders; a fatal failure here
    // stops the test body from running.
    dir_ = fs::temp_directory_path() / ("ovisk-files-" + new_uuid_v4());
    ASSERT_TRUE(create_dir_all(dir_));
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FilesTest, ReplacesTargetWithWrittenFile) {
  fs::path target = dir_ / "state.json";
  fs::path tmp = dir_ / "state.json.tmp";
  // The first pass creates the target and the second replaces an existing, shorter one, so a
  // leftover tail of the old content would show.
  for (std::string content : {"first\n", "second, longer\n"}) {
    auto f = OutputFile::open(tmp, OutputFile::Mode::kTruncate);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(content));
    ASSERT_TRUE(f->sync());
    // The replacement runs while the writer is still open, and only then is it closed, so a rename
    // of an open file must succeed.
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
  // The refusal carries the system's own code, not only a message.
  EXPECT_TRUE(again.error().os_code().has_value());
}

TEST_F(FilesTest, ReportsMissingFilesAsNotFound) {
  auto r = read_file(dir_ / "missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_not_found(r.error()));
  // Error messages embed the system code in the form "(os error N)".
  EXPECT_NE(r.error().message().find("(os error "), std::string::npos);
  // Reading a folder may succeed on some platforms; only when it fails must the failure not count
  // as not-found.
  auto other = read_file(dir_);  // a folder: some other failure
  if (!other) {
    EXPECT_FALSE(is_not_found(other.error()));
  }
}

TEST_F(FilesTest, CreateDirectoriesRefusesAFileInTheWay) {
  ASSERT_TRUE(create_dir_all(dir_ / "a" / "b"));
  // A second call on folders that already exist must also succeed.
  ASSERT_TRUE(create_dir_all(dir_ / "a" / "b"));
  ASSERT_TRUE(OutputFile::open(dir_ / "file", OutputFile::Mode::kNew));
  EXPECT_FALSE(create_dir_all(dir_ / "file"));
  // A regular file in the way blocks both its own path and any path below it.
  EXPECT_FALSE(create_dir_all(dir_ / "file" / "below"));
}

TEST_F(FilesTest, ReadsARegularFileUpToItsCap) {
  const fs::path p = dir_ / "state";
  // Sizes run from empty past 65536 bytes; a cap equal to the size must succeed and a cap one byte
  // smaller must fail. Size 0 skips the smaller-cap check, since 0 - 1 would wrap.
  for (std::size_t size : {0, 1, 65536, 65537, 200000}) {
    ASSERT_TRUE(OutputFile::open(p, OutputFile::Mode::kTruncate)->write(std::string(size, 'x')));
    auto at_cap = read_regular_file(p, size);
    ASSERT_TRUE(at_cap) << size;
    EXPECT_EQ(at_cap->size(), size);
    auto over = read_regular_file(p, size == 0 ? 0 : size - 1);
    if (size == 0) continue;
    ASSERT_FALSE(over) << size;
    // The error text names the cap, for example "file is larger than 65535 bytes" for a 65536-byte
    // file.
    EXPECT_EQ(over.error().chain(), "file is larger than " + std::to_string(size - 1) + " bytes");
  }
  auto missing = read_regular_file(dir_ / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
  auto folder = read_regular_file(dir_, 10);
  ASSERT_FALSE(folder);
  EXPECT_FALSE(is_not_found(folder.error()));
}

// An unshared file reads the bytes it was opened on, at any offset. Windows keeps everyone from
// changing, replacing or deleting it meanwhile; POSIX cannot, but a replaced path leaves the open
// file as it was.
TEST_F(FilesTest, AnUnsharedFileKeepsTheBytesItOpened) {
  const fs::path p = dir_ / "archive";
  const fs::path other = dir_ / "other";
  ASSERT_TRUE(OutputFile::open(p, OutputFile::Mode::kNew)->write("0123456789"));
  ASSERT_TRUE(OutputFile::open(other, OutputFile::Mode::kNew)->write("replacement"));
  auto held = InputFile::open_unshared(p);
  ASSERT_TRUE(held) << held.error().chain();
  EXPECT_EQ(held->size().value_or(0), 10u);
  // Reads with a 4-byte buffer: offset 3 gives "3456", offset 8 gives only "89", and any offset at
  // or past the 10-byte end gives zero bytes rather than an error.
  const std::pair<std::uint64_t, std::string> reads[] = {{0, "0123"}, {3, "3456"}, {8, "89"}, {10, ""}, {99, ""}};
  for (const auto& [offset, expected] : reads) {
    std::string buf(4, '\0');
    auto n = held->read_at(offset, buf);
    ASSERT_TRUE(n) << offset;
    EXPECT_EQ(buf.substr(0, *n), expected) << offset;
  }
#ifdef _WIN32
  // While held, Windows refuses a truncating open with a sharing conflict, and both the
  // replacement and a plain delete fail.
  auto writer = OutputFile::open(p, OutputFile::Mode::kTruncate);
  ASSERT_FALSE(writer);
  EXPECT_TRUE(is_sharing_conflict(writer.error())) << writer.error().chain();
  EXPECT_FALSE(replace_file(other, p));
  EXPECT_FALSE(DeleteFileW(p.c_str()));
#else
  // On POSIX the path can be replaced, yet the read below still sees the original ten bytes
  // through the held file.
  ASSERT_TRUE(replace_file(other, p));
#endif
  std::string buf(10, '\0');
  EXPECT_EQ(held->read_at(0, buf).value_or(0), 10u);
  EXPECT_EQ(buf, "0123456789");
  // Once closed, the path opens for writing again.
  held->close();
  EXPECT_TRUE(OutputFile::open(p, OutputFile::Mode::kTruncate));

  auto folder = InputFile::open_unshared(dir_);
  EXPECT_FALSE(folder);
#ifndef _WIN32
  // A link is never followed, and nothing but a regular file is kept, without waiting on a FIFO.
  const fs::path link = dir_ / "link";
  fs::create_symlink(p, link);
  auto linked = InputFile::open_unshared(link);
  ASSERT_FALSE(linked);
  // ELOOP is the POSIX code reported when a link is met where none is followed.
  EXPECT_EQ(linked.error().os_code(), ELOOP);
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = InputFile::open_unshared(fifo);
  ASSERT_FALSE(piped);
  // The FIFO is refused by type; an open that waited for a writer would hang this test.
  EXPECT_EQ(piped.error().chain(), "not a regular file");
#endif
}

#ifndef _WIN32
// Anything but a regular file is refused at once: a FIFO would block the open or the read, a
// device would never end.
TEST_F(FilesTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir_ / "zero";
  fs::create_symlink("/dev/zero", zero);
  const fs::path link = dir_ / "link";
  ASSERT_TRUE(OutputFile::open(dir_ / "real", OutputFile::Mode::kNew)->write("real"));
  fs::create_symlink(dir_ / "real", link);
  // The FIFO, a link to an endless device and a folder all fail with the same type message, so the
  // refusal comes before any read against the 1 MiB cap.
  for (const fs::path& p : {fifo, zero, dir_}) {
    auto r = read_regular_file(p, 1 << 20);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().chain(), "not a regular file") << p;
  }
  // Unlike an unshared open, this read follows a link to a regular file.
  EXPECT_EQ(read_regular_file(link, 10).value_or("<failed>"), "real");  // a link to a file is fine
}

TEST_F(FilesTest, NewFilesNeverFollowALink) {
  const fs::path victim = dir_ / "victim";
  ASSERT_TRUE(OutputFile::open(victim, OutputFile::Mode::kNew)->write("keep me"));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    OutputFile::Mode mode;
    bool opens;
  };
  auto link_to = [](fs::path target) { return [target](const fs::path& p) { fs::create_symlink(target, p); }; };
  auto leftover = [](const fs::path& p) { ASSERT_TRUE(OutputFile::open(p, OutputFile::Mode::kNew)->write("old")); };
  auto full_folder = [](const fs::path& p) { fs::create_directories(p / "inside"); };
  // Plain creation fails on any existing entry, even a dangling link. Creation that removes a
  // leftover replaces a link or file with a new regular file, but a folder with contents stays and
  // the open fails.
  const Case cases[] = {
      {"link, new", link_to(victim), OutputFile::Mode::kNew, false},
      {"dangling link, new", link_to(dir_ / "nowhere"), OutputFile::Mode::kNew, false},
      {"leftover file, new", leftover, OutputFile::Mode::kNew, false},
      {"link, removing leftover", link_to(victim), OutputFile::Mode::kNewRemovingLeftover, true},
      {"dangling link, removing leftover", link_to(dir_ / "nowhere"), OutputFile::Mode::kNewRemovingLeftover, true},
      {"leftover file, removing leftover", leftover, OutputFile::Mode::kNewRemovingLeftover, true},
      {"folder, removing leftover", full_folder, OutputFile::Mode::kNewRemovingLeftover, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / "tmp";
    // Clears whatever the previous case planted at the same path.
    fs::remove_all(p);
    c.plant(p);
    auto f = OutputFile::open(p, c.mode);
    ASSERT_EQ(f.has_value(), c.opens);
    if (f) {
      ASSERT_TRUE(f->write("new"));
      f->close();
      // symlink_status looks at the entry itself, so a write through a link would show here as a
      // link.
      EXPECT_EQ(fs::symlink_status(p).type(), fs::file_type::regular);
      EXPECT_EQ(*read_file(p), "new");
    } else {
      EXPECT_TRUE(f.error().os_code().has_value());
    }
    // The link's target keeps its content and the dangling target is never created, so no write
    // went through a link.
    EXPECT_EQ(*read_file(victim), "keep me");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  }
}
#endif

#ifdef _WIN32
// The error of a folder that cannot be made is the system's own, named by its Win32 code.
TEST_F(FilesTest, FolderErrorsNameTheSystemsCode) {
  ASSERT_TRUE(OutputFile::open(dir_ / "file", OutputFile::Mode::kNew));
  // A file in the way reports ERROR_ALREADY_EXISTS even for a path below it; the '<' character
  // makes a name invalid on Windows.
  const std::pair<fs::path, long> cases[] = {
      {dir_ / "file", ERROR_ALREADY_EXISTS},
      {dir_ / "file" / "below", ERROR_ALREADY_EXISTS},
      {dir_ / "bad<name", ERROR_INVALID_NAME},
  };
  for (const auto& [path, code] : cases) {
    auto r = create_dir_all(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().os_code(), code) << path;
    // The error text is exactly the system's message for that code, with nothing added.
    EXPECT_EQ(r.error().chain(), os_error(code).message()) << path;
  }
}
#endif

// A reader elsewhere holds the target open for a moment; a shared replacement waits it out.
TEST_F(FilesTest, SharedReplacementWaitsForAReader) {
  const fs::path target = dir_ / "state.json";
  ASSERT_TRUE(OutputFile::open(target, OutputFile::Mode::kNew)->write("old"));
  const fs::path tmp = dir_ / "state.json.tmp";
  ASSERT_TRUE(OutputFile::open(tmp, OutputFile::Mode::kNew)->write("new"));
#ifdef _WIN32
  // The reader shares read and write but not delete, which is why a rename onto the target is
  // refused as a sharing conflict.
  HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto refused = replace_file(tmp, target);
  ASSERT_FALSE(refused);  // what the retry is for
  EXPECT_TRUE(is_sharing_conflict(refused.error()));
  // The reader lets go after 300 ms while replace_shared_file is already retrying; the thread is
  // joined after the call returns.
  std::thread release([held] {
    Sleep(300);
    CloseHandle(held);
  });
  auto replaced = replace_shared_file(tmp, target);
  release.join();
#else
  // No reader is held on POSIX, so the replacement is expected to succeed at once.
  auto replaced = replace_shared_file(tmp, target);
#endif
  ASSERT_TRUE(replaced) << replaced.error().chain();
  EXPECT_EQ(*read_file(target), "new");
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(FilesTest, CanonicalizesExistingPathsOnly) {
  ASSERT_TRUE(create_dir_all(dir_ / "x"));
  // The ".." step resolves back to x, and the result's last component is x.
  auto c = canonicalize(dir_ / "x" / ".." / "x");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->filename(), "x");
#ifdef _WIN32
  EXPECT_TRUE(c->native().starts_with(L"\\\\?\\"));  // the verbatim form
#else
  EXPECT_TRUE(c->is_absolute());
#endif
  // A path that does not exist cannot be canonicalized and fails.
  EXPECT_FALSE(canonicalize(dir_ / "missing"));
}

}  // namespace
}  // namespace ovisk::platform
