/*
 * Covers how the host's window-and-project state is formatted, parsed, loaded and written. Format
 * and parse are checked for an exact pretty form, a round trip, and the exact inputs they accept
 * or refuse. Loading reads the file in the windows folder and, only when that file is absent,
 * takes over a legacy file in the family folder that has the same or no install id. Writes go
 * through a temporary file beside the target, and every failed write leaves both the file on disk
 * and the value in memory as they were.
 */
#include "state/host_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "ovisk/platform/files.h"
#include "ovisk/platform/os_error.h"
#include "ovisk/platform/system.h"
#include "ovisk/testing/stand_in.h"
#include "test_support.h"

namespace ovisk::host {
namespace {

using testing::TempDir;
using testing::write_text;

// The install id that every loaded or written state in these tests is expected to carry.
constexpr const char* kId = "com-example-app-windows";

// Gives "<missing>" for an unreadable file so a comparison fails with a readable value instead of
// stopping the test.
std::string read(const fs::path& p) { return platform::read_file(p).value_or("<missing>"); }

// The file a first start writes: only the id is set and the generation is 0, and unlike
// format_host_state's text it ends with a newline.
const std::string kFresh =
    "{\n"
    "  \"desktopInstallId\": \"com-example-app-windows\",\n"
    "  \"windowState\": null,\n"
    "  \"recentProject\": null,\n"
    "  \"preferredLoopbackPort\": null,\n"
    "  \"preferredLoopbackPortSource\": null,\n"
    "  \"dismissedUpdateVersion\": null,\n"
    "  \"nextSidecarGeneration\": 0\n"
    "}\n";

TEST(HostStateFormat, WritesTheExactPrettyForm) {
  HostState s;
  s.desktop_install_id = kId;
  // Field order follows the JSON below: position, logical size, physical size, scale, maximized; x
  // = -8 checks that a position may be negative.
  s.window_state = WindowState{PhysicalWindowPosition{-8, 20}, LogicalWindowSize{1200.0, 780.5},
                               PhysicalWindowSize{1800, 1171}, 1.5, false};
  // The quotes in the path must come out escaped as \" in the JSON text.
  s.recent_project = fs::path("/home/u/My \"Project\"");
  s.preferred_loopback_port = 27777;
  s.preferred_loopback_port_source = PreferredLoopbackPortSource::kDeterministic;
  s.dismissed_update_version = "0.19.0";
  // The largest u64 value must survive formatting and parsing without loss.
  s.next_sidecar_generation = 18446744073709551615u;
  const std::string expected =
      "{\n"
      "  \"desktopInstallId\": \"com-example-app-windows\",\n"
      "  \"windowState\": {\n"
      "    \"physicalPosition\": {\n"
      "      \"x\": -8,\n"
      "      \"y\": 20\n"
      "    },\n"
      "    \"logicalSize\": {\n"
      "      \"width\": 1200.0,\n"
      "      \"height\": 780.5\n"
      "    },\n"
      "    \"physicalSize\": {\n"
      "      \"width\": 1800,\n"
      "      \"height\": 1171\n"
      "    },\n"
      "    \"scaleFactor\": 1.5,\n"
      "    \"maximized\": false\n"
      "  },\n"
      "  \"recentProject\": \"/home/u/My \\\"Project\\\"\",\n"
      "  \"preferredLoopbackPort\": 27777,\n"
      "  \"preferredLoopbackPortSource\": \"deterministic\",\n"
      "  \"dismissedUpdateVersion\": \"0.19.0\",\n"
      "  \"nextSidecarGeneration\": 18446744073709551615\n"
      "}";
  auto text = format_host_state(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, expected);
  // Parsing the formatted text must give back a state equal to the one formatted.
  auto back = parse_host_state(*text);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, s);
}

// Also accepted: the positional array form (["abc"] sets only the id), unknown and even repeated
// unknown keys, an empty windowState with defaults, nested positional sizes, the port source as a
// one-key object, and whitespace around the value.
TEST(HostStateParse, AcceptsWhatTheReaderAllows) {
  struct Case {
    std::string text;
    std::function<void(const HostState&)> check;
  };
  const Case cases[] = {
      {R"(["abc"])", [](const HostState& s) {
         EXPECT_EQ(s.desktop_install_id, "abc");
         EXPECT_EQ(s.next_sidecar_generation, 0u);
       }},
      {R"({"windowState": {"maximized": true, "extra": [1]}, "unknown": {"x": 1}, "unknown": 2})",
       [](const HostState& s) { EXPECT_TRUE(s.window_state->maximized); }},
      {R"({"windowState": {}})", [](const HostState& s) { EXPECT_FALSE(s.window_state->maximized); }},
      {R"({"windowState": [null, [1.0, 2]]})",
       [](const HostState& s) { EXPECT_EQ(s.window_state->logical_size->height, 2.0); }},
      {R"({"preferredLoopbackPortSource": {"os_fallback": null}})",
       [](const HostState& s) { EXPECT_EQ(s.preferred_loopback_port_source, PreferredLoopbackPortSource::kOsFallback); }},
      {" \r\n\t{\"preferredLoopbackPort\": 65535}\n\n",
       [](const HostState& s) { EXPECT_EQ(s.preferred_loopback_port, 65535); }},
  };
  for (const auto& c : cases) {
    auto s = parse_host_state(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error().chain();
    c.check(*s);
  }
}

// A repeated known field is refused though repeated unknown keys are accepted above, and a nested
// position needs both x and y. The last array has 8 elements against the 7 fields of a state, so
// the eighth is trailing.
TEST(HostStateParse, RefusesWhatTheReaderDoesNot) {
  struct Case {
    std::string text, error;  // error: expected substring of the chain
  };
  const Case cases[] = {
      {"", "unexpected end of input"},
      {"null", "expected struct HostState"},
      {"{} x", "trailing characters"},
      {R"({"windowState": null, "windowState": null})", "duplicate field `windowState`"},
      {R"({"windowState": {"physicalPosition": {"x": 1}}})", "missing field `y`"},
      {R"({"windowState": {"physicalPosition": [1]}})", "expected struct PhysicalWindowPosition with 2 elements"},
      {R"({"windowState": 5})", "expected struct WindowState"},
      {R"({"windowState": {"logicalSize": "big"}})", "expected struct LogicalWindowSize"},
      {R"({"windowState": {"physicalSize": {"width": -1, "height": 1}}})", "integer `-1`"},
      {R"({"windowState": {"maximized": null}})", "expected a boolean"},
      {R"({"desktopInstallId": null})", "expected a string"},
      {R"({"nextSidecarGeneration": null})", "expected u64"},
      {R"({"nextSidecarGeneration": -1})", "integer `-1`"},
      {R"({"nextSidecarGeneration": 1.0})", "floating point `1.0`"},
      {R"({"preferredLoopbackPort": 65536})", "integer `65536`"},
      {R"({"preferredLoopbackPortSource": "os"})", "unknown variant `os`"},
      {R"(["a", null, null, null, null, null, 0, 1])", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto s = parse_host_state(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_NE(s.error().chain().find(c.error), std::string::npos) << c.text << " -> " << s.error().chain();
  }
}

// The windows folder holds the current file, and the family folder above it holds the legacy one.
class LoadHostState : public ::testing::Test {
 protected:
  fs::path windows() const { return tmp_ / "family/windows"; }
  fs::path family() const { return tmp_ / "family"; }
  fs::path file() const { return windows() / "host-state.json"; }
  fs::path legacy_file() const { return family() / "host-state.json"; }
  Result<HostState> load() { return load_host_state(windows(), family(), kId); }
  TempDir tmp_;
};

TEST_F(LoadHostState, FirstStartWritesTheDefaultState) {
  auto s = load();
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ(read(file()), kFresh);
  EXPECT_EQ(s->path, file());
}

// Both an id equal to this install's and an empty id count as the same install; the family folder
// is cleared each round so the windows file never exists beforehand.
TEST_F(LoadHostState, TakesOverTheFamilyFileOfTheSameOrNoInstall) {
  for (std::string legacy_id : {std::string(kId), std::string()}) {
    fs::remove_all(family());
    const std::string legacy =
        R"({"desktopInstallId": ")" + legacy_id + R"(", "recentProject": "/p", "nextSidecarGeneration": 4})";
    write_text(legacy_file(), legacy);
    auto s = load();
    ASSERT_TRUE(s) << s.error().chain();
    EXPECT_EQ(s->recent_project, fs::path("/p"));
    EXPECT_EQ(s->next_sidecar_generation, 4u);
    EXPECT_EQ(parse_host_state(read(file()))->recent_project, fs::path("/p"));
    EXPECT_EQ(read(legacy_file()), legacy);  // left where it was
  }
}

// A legacy file with another id is not taken over: the state starts fresh and nothing of it is
// copied.
TEST_F(LoadHostState, IgnoresAFamilyFileOfAnotherInstall) {
  write_text(legacy_file(), R"({"desktopInstallId": "other", "recentProject": "/p"})");
  auto s = load();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->recent_project);
  EXPECT_EQ(read(file()), kFresh);
}

// The legacy file is valid and matches this install, so a failure here shows that a present
// current file is never replaced by the legacy one; the broken file also stays byte for byte.
TEST_F(LoadHostState, RefusesAForeignOrBrokenFileAndNeverOverwritesIt) {
  struct Case {
    std::string content, error;
  };
  const Case cases[] = {
      {R"({"desktopInstallId": "other"})",
       "Desktop host state belongs to install id other, expected com-example-app-windows"},
      {"", "parse Desktop host state"},
      {R"({"windowState": null, "windowState": null})", "parse Desktop host state"},
      {"{\"desktopInstallId\": \"com-example-app-windows\"", "parse Desktop host state"},
  };
  for (const auto& c : cases) {
    write_text(file(), c.content);
    // A valid family file must not be looked at.
    write_text(legacy_file(), R"({"desktopInstallId": "com-example-app-windows"})");
    auto s = load();
    ASSERT_FALSE(s) << c.content;
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(read(file()), c.content);
  }
}

TEST_F(LoadHostState, ReportsUnreadableFiles) {
  // A folder where a file is expected makes its read fail; the three steps trip, in turn, the
  // current read, the legacy read and the legacy parse, where "[1]" puts a number in place of the
  // id string.
  fs::create_directories(file());  // a folder where the file belongs
  auto s = load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "read Desktop host state");

  fs::remove_all(windows());
  fs::create_directories(legacy_file());
  s = load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "read legacy Desktop host state");

  fs::remove_all(family());
  write_text(legacy_file(), "[1]");
  s = load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "parse legacy Desktop host state");

  // An empty install id is refused before any file is touched.
  EXPECT_EQ(load_host_state(windows(), family(), "").error().message(), "Desktop install id cannot be empty");
}

// A port without a source is dropped only when it is ephemeral: 50000 goes, while 49151, one below
// where the ephemeral range begins, stays; an os_fallback source keeps even 50000. Any rewrite
// changes the text, since the written form is the pretty one.
TEST_F(LoadHostState, MigratesOnlyEphemeralPortsWithoutASource) {
  struct Case {
    std::string file;
    std::optional<std::uint16_t> port;
    bool rewritten;
  };
  const std::string id = R"("desktopInstallId": "com-example-app-windows")";
  const Case cases[] = {
      {"{" + id + R"(, "preferredLoopbackPort": 50000})", std::nullopt, true},
      {"{" + id + R"(, "preferredLoopbackPort": 50000, "preferredLoopbackPortSource": "os_fallback"})", 50000, false},
      {"{" + id + R"(, "preferredLoopbackPort": 49151})", 49151, false},
      {R"({"preferredLoopbackPort": 49151})", 49151, true},  // no id: filled in and written
  };
  for (const auto& c : cases) {
    write_text(file(), c.file);
    auto s = load();
    ASSERT_TRUE(s) << c.file;
    EXPECT_EQ(s->preferred_loopback_port, c.port) << c.file;
    EXPECT_EQ(read(file()) != c.file, c.rewritten) << c.file;
  }
}

// A missing id forces a rewrite from the parsed state, and keys the state does not model are not
// written back.
TEST_F(LoadHostState, UnknownKeysAreDroppedByTheNextWrite) {
  write_text(file(), R"({"unknown": 1, "windowState": {"maximized": true, "zoom": 2}})");
  auto s = load();  // no id: rewritten
  ASSERT_TRUE(s);
  EXPECT_EQ(read(file()).find("unknown"), std::string::npos);
  EXPECT_EQ(read(file()).find("zoom"), std::string::npos);
}

// The temporary file is always "host-state.json.tmp" in the target's folder: a folder in its place
// stops the write before anything changes, and the in-memory value is set back.
TEST_F(LoadHostState, AFailedWriteLeavesThePreviousFileWhole) {
  auto s = load();
  ASSERT_TRUE(s);
  ASSERT_TRUE(set_recent_project(*s, "/first"));
  const std::string before = read(file());

  // The temporary file cannot be created: nothing is touched.
  fs::create_directories(windows() / "host-state.json.tmp" / "x");
  auto r = set_recent_project(*s, "/second");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create temporary Desktop host state");
  EXPECT_EQ(s->recent_project, fs::path("/first"));  // rolled back in memory
  EXPECT_EQ(read(file()), before);
  fs::remove_all(windows() / "host-state.json.tmp");

  // The move cannot replace the target: the temporary file stays.
  HostState elsewhere = *s;
  elsewhere.path = windows() / "sub";
  // A non-empty folder as the target makes the final move fail, after the temporary file was
  // already written.
  fs::create_directories(elsewhere.path / "x");
  r = write_host_state(elsewhere);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "replace Desktop host state");
  EXPECT_TRUE(fs::exists(windows() / "host-state.json.tmp"));
  EXPECT_EQ(read(file()), before);

  // A path with no parent folder is refused before any file is created.
  HostState no_parent;
  no_parent.path = "host-state.json";
  EXPECT_EQ(write_host_state(no_parent).error().message(), "host-state path has no parent");
}

// kHostStateMaxBytes is 1048576 bytes: a file padded with spaces to exactly that size loads, one
// byte more is refused and left unchanged.
TEST_F(LoadHostState, RefusesAnOversizedFileAndNeverWritesOne) {
  const std::string valid = R"({"desktopInstallId": "com-example-app-windows"})";
  write_text(file(), valid + std::string(kHostStateMaxBytes - valid.size(), ' '));
  ASSERT_TRUE(load());  // at the cap

  const std::string oversized = valid + std::string(kHostStateMaxBytes - valid.size() + 1, ' ');
  write_text(file(), oversized);
  auto s = load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().chain(), "read Desktop host state: file is larger than 1048576 bytes");
  EXPECT_EQ(read(file()), oversized);

  fs::remove(file());
  s = load();
  ASSERT_TRUE(s);
  const std::string before = read(file());
  // A value of the cap's length makes the formatted text exceed the cap, so the write is refused
  // before the disk is touched and the value is set back in memory.
  auto r = set_dismissed_update_version(*s, std::string(kHostStateMaxBytes, '1'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Desktop host state is larger than 1048576 bytes");
  EXPECT_FALSE(s->dismissed_update_version);
  EXPECT_EQ(read(file()), before);
}

#ifndef _WIN32
// What another user's program or a stray tool may leave in the profile: the start stops at once
// with the reader's error, and the entry is left as it was.
TEST_F(LoadHostState, RefusesWhatIsNotARegularFileWithoutWaiting) {
  // A FIFO would block a read and a link to /dev/zero would never end, so the loader must refuse
  // them by type, without reading. When the legacy entry is planted, no current file may be
  // written.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    bool legacy;
    std::string error;
  };
  auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  auto dev_zero = [](const fs::path& p) { fs::create_symlink("/dev/zero", p); };
  const Case cases[] = {
      {"FIFO", fifo, false, "read Desktop host state: not a regular file"},
      {"link to /dev/zero", dev_zero, false, "read Desktop host state: not a regular file"},
      {"legacy FIFO", fifo, true, "read legacy Desktop host state: not a regular file"},
      {"legacy link to /dev/zero", dev_zero, true, "read legacy Desktop host state: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(family());
    fs::create_directories(windows());
    const fs::path planted = c.legacy ? legacy_file() : file();
    c.plant(planted);
    const auto type = fs::symlink_status(planted).type();
    auto s = load();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().chain(), c.error);
    EXPECT_EQ(fs::symlink_status(planted).type(), type);
    EXPECT_EQ(fs::exists(file()), !c.legacy);
  }
}

// A link planted at the temporary path, live or dangling, is replaced by a regular file: the write
// never reaches its target, never creates the dangling one, and no link is left behind.
TEST_F(LoadHostState, WritesNeverFollowALinkPlantedAsTheTemporaryFile) {
  const fs::path victim = tmp_ / "victim.txt";
  write_text(victim, "keep me");
  for (const fs::path& target : {victim, tmp_ / "not-there"}) {  // a link and a dangling one
    SCOPED_TRACE(target.string());
    fs::remove_all(family());
    fs::create_directories(windows());
    fs::create_symlink(target, windows() / "host-state.json.tmp");
    auto s = load();
    ASSERT_TRUE(s) << s.error().chain();
    EXPECT_EQ(read(file()), kFresh);
    EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::regular);
    EXPECT_FALSE(fs::exists(fs::symlink_status(windows() / "host-state.json.tmp")));
    EXPECT_EQ(read(victim), "keep me");
    EXPECT_FALSE(fs::exists(tmp_ / "not-there"));
  }
}
#endif

// An indexer or a virus scanner holds the file open for a moment; on Windows that refuses the
// move over it, and the write waits it out instead of failing.
TEST_F(LoadHostState, AnotherProgramHoldingTheFileOnlyDelaysTheWrite) {
  auto s = load();
  ASSERT_TRUE(s);
  const fs::path ready = tmp_ / "held";
  // The helper holds the file open for 500 ms and creates the ready file once it has opened it;
  // the loop waits up to 10 seconds for that signal.
  auto holder = ovisk::testing::PlainProcess::start(
      platform::current_exe()->parent_path() / ("ovisk-hold-file" + std::string(OVISK_EXE_SUFFIX)),
      {platform::path_text(file()), "500", platform::path_text(ready)});
  ASSERT_TRUE(holder) << holder.error().chain();
  for (int i = 0; i < 1000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ready));
  // This write happens while the file is still held open, and it must succeed with the new value
  // on disk.
  auto r = set_recent_project(*s, "/while-held");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(parse_host_state(read(file()))->recent_project, fs::path("/while-held"));
}

// An unpaired surrogate on Windows and a 0xff byte elsewhere cannot be turned into UTF-8 text. The
// refusal comes before the temporary file is created, and the value in memory stays unset.
TEST_F(LoadHostState, RefusesARecentProjectThatIsNotUnicode) {
#ifdef _WIN32
  const fs::path bad(std::wstring(L"C:\\bad") + wchar_t(0xD800));  // an unpaired surrogate
#else
  const fs::path bad("/bad\xff");
#endif
  auto s = load();
  ASSERT_TRUE(s);
  const std::string before = read(file());
  auto r = set_recent_project(*s, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(s->recent_project);
  EXPECT_EQ(read(file()), before);
  EXPECT_FALSE(fs::exists(windows() / "host-state.json.tmp"));
}

}  // namespace
}  // namespace ovisk::host
