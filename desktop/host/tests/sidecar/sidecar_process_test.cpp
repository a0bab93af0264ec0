/*
 * Tests the plain helpers of the sidecar process code. simplify_program_path strips verbatim
 * prefixes. The pipe and capture log names are built from pid, generation and UUID.
 * sidecar_command_args gives the command line. rotate_capture_log shifts numbered capture logs,
 * and reap_sidecar_process checks its handle. The rotation tests share a TempDir fixture and
 * compare files through a short "first character:size" summary.
 */
#include "sidecar/sidecar_process.h"

#include <gtest/gtest.h>

#include "../test_support.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/os_error.h"
#include "ovisk/platform/paths.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ovisk::host {
namespace {

// Only a verbatim "X:\" drive path (any single character before the colon) or a verbatim UNC path
// is simplified. The UNC form becomes a plain \\server\share path. A volume GUID path, a bare "X:"
// or "X:" without a backslash keeps its prefix, and non-verbatim paths pass through unchanged.
TEST(SidecarProgramPathTest, DropsVerbatimPrefixesOfDriveAndUncPaths) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"\\\\?\\C:\\Apps\\sidecar.exe", u"C:\\Apps\\sidecar.exe"},
      {u"\\\\?\\UNC\\server\\share\\sidecar.exe", u"\\\\server\\share\\sidecar.exe"},
      {u"\\\\?\\Volume{1234}\\sidecar.exe", u"\\\\?\\Volume{1234}\\sidecar.exe"},
      {u"\\\\?\\C:", u"\\\\?\\C:"},        // too short for a drive path
      {u"\\\\?\\C:x\\y", u"\\\\?\\C:x\\y"},  // no backslash after the colon
      {u"\\\\?\\\u00e9:\\x", u"\u00e9:\\x"},  // any character as the drive letter
      {u"C:\\Apps\\sidecar.exe", u"C:\\Apps\\sidecar.exe"},
      {u"/opt/ovisk/sidecar", u"/opt/ovisk/sidecar"},
  };
  for (const auto& [in, out] : cases) EXPECT_TRUE(simplify_program_path(in) == out);
}

TEST(SidecarNamesTest, PipeAndCaptureNames) {
  // The name is the base, then pid 4120, generation 18 and the UUID, joined by '-'.
  EXPECT_EQ(control_pipe_base_name(4120, 18, "0f6c3b4e-1d2a-4c55-9a77-0123456789ab"),
            "ovisk-desktop-4120-18-0f6c3b4e-1d2a-4c55-9a77-0123456789ab");
  // The capture log is named by generation alone, inside the given log folder.
  EXPECT_EQ(capture_log_path("logs", 18), std::filesystem::path("logs") / "host-sidecar-18.log");
}

// Thirteen fields give fifteen options. --distribution-channel and --update-mode have no field
// here, and their expected values are "windows" and kSidecarUpdateMode. Each value stays one
// argument even with a space or ';', and the largest uint64 generation prints in full.
TEST(SidecarOptionsTest, FifteenOptionsInTheirOrder) {
  const SidecarOptions o{
      .requested_port = 0,
      .install_id = "com-example-app-windows",
      .host_state_dir = "w",
      .install_lock_dir = "locks",
      .runtime_dir = "w/runtime",
      .default_project_cwd = "project dir",
      .generation = 18446744073709551615u,
      .control_pipe = "pipe",
      .capture_path = "w/logs/host-sidecar-1.log",
      .config_dir = "cfg",
      .log_dir = "w/logs",
      .gui_path = "a;b",
      .tiktoken_cache_dir = "res/sidecar/ovisk-sidecar/_internal/ovisk/tokenizer_cache",
  };
  const std::vector<std::string> expected = {
      "--requested-port", "0",
      "--desktop-install-id", "com-example-app-windows",
      "--host-state-dir", "w",
      "--desktop-install-lock-dir", "locks",
      "--runtime-dir", "w/runtime",
      "--default-project-cwd", "project dir",
      "--distribution-channel", "windows",
      "--update-mode", std::string(kSidecarUpdateMode),
      "--sidecar-generation", "18446744073709551615",
      "--control-pipe", "pipe",
      "--host-capture-path", "w/logs/host-sidecar-1.log",
      "--config-dir", "cfg",
      "--log-dir", "w/logs",
      "--gui-path", "a;b",
      "--tiktoken-cache-dir", "res/sidecar/ovisk-sidecar/_internal/ovisk/tokenizer_cache",
  };
  EXPECT_EQ(sidecar_command_args(o), expected);
}

class CaptureRotationTest : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name) { return dir_.path() / name; }
  void write(const std::string& name, std::size_t size, char fill) {
    testing::write_text(file(name), std::string(size, fill));
  }
  std::string content_of(const std::string& name) {
    auto text = platform::read_file(file(name));
    // Gives "missing" when the file cannot be read, or else e.g. "a:10" for ten 'a' bytes.
    return text ? text->substr(0, 1) + ":" + std::to_string(text->size()) : "missing";
  }
  testing::TempDir dir_;
};

TEST_F(CaptureRotationTest, ShiftsAFullLogAndItsRotations) {
  write("host-sidecar-4.log", kCaptureRotationSize, 'a');
  write("host-sidecar-4.log.1", 10, 'b');
  write("host-sidecar-4.log.3", 30, 'd');
  write("host-sidecar-3.log", kCaptureRotationSize + 1, 'o');
  ASSERT_TRUE(rotate_capture_log(file("host-sidecar-4.log")));
  EXPECT_EQ(content_of("host-sidecar-4.log"), "missing");
  EXPECT_EQ(content_of("host-sidecar-4.log.1"), "a:" + std::to_string(kCaptureRotationSize));
  EXPECT_EQ(content_of("host-sidecar-4.log.2"), "b:10");
  EXPECT_EQ(content_of("host-sidecar-4.log.3"), "d:30");  // ".2" did not exist: ".3" stays
  EXPECT_EQ(content_of("host-sidecar-3.log"), "o:" + std::to_string(kCaptureRotationSize + 1));

  // On the second rotation .2 moves to .3 and overwrites it, so the 'd' file is gone.
  write("host-sidecar-4.log", kCaptureRotationSize + 7, 'e');
  ASSERT_TRUE(rotate_capture_log(file("host-sidecar-4.log")));
  EXPECT_EQ(content_of("host-sidecar-4.log.1"), "e:" + std::to_string(kCaptureRotationSize + 7));
  EXPECT_EQ(content_of("host-sidecar-4.log.2"), "a:" + std::to_string(kCaptureRotationSize));
  EXPECT_EQ(content_of("host-sidecar-4.log.3"), "b:10");  // the old ".3" is replaced
}

TEST_F(CaptureRotationTest, LeavesASmallerLogInPlace) {
  // One byte under the size, the log is left in place with no .1 created.
  write("host-sidecar-5.log", kCaptureRotationSize - 1, 'a');
  ASSERT_TRUE(rotate_capture_log(file("host-sidecar-5.log")));
  EXPECT_EQ(content_of("host-sidecar-5.log"), "a:" + std::to_string(kCaptureRotationSize - 1));
  EXPECT_EQ(content_of("host-sidecar-5.log.1"), "missing");
  // A log that does not exist rotates successfully, with nothing to do.
  EXPECT_TRUE(rotate_capture_log(file("host-sidecar-6.log")));  // no log yet
}

#ifdef _WIN32
// A log that another program holds open without sharing cannot be renamed: the error is the
// system's own, named by its Win32 code.
TEST_F(CaptureRotationTest, ALockedLogNamesTheSystemsError) {
  write("host-sidecar-7.log", kCaptureRotationSize, 'a');
  // Share mode 0 denies other opens, which makes the rename fail while the handle is open.
  HANDLE locked = CreateFileW(file("host-sidecar-7.log").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  auto r = rotate_capture_log(file("host-sidecar-7.log"));
  // Closing before the assertions keeps the file from staying locked if one of them fails.
  CloseHandle(locked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), ERROR_SHARING_VIOLATION);
  // The chain is only the system's text for that code, with no context added.
  EXPECT_EQ(r.error().chain(), platform::os_error(ERROR_SHARING_VIOLATION).message());
  // The failed rotation leaves the log whole under its name.
  EXPECT_EQ(content_of("host-sidecar-7.log"), "a:" + std::to_string(kCaptureRotationSize));
}
#endif

TEST(ReapTest, NeedsAProcessHandle) {
  // A null handle is refused by message before anything else is done.
  auto r = reap_sidecar_process(nullptr, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Desktop sidecar process handle is closed");
}

}  // namespace
}  // namespace ovisk::host
