/*
 * Tests the pure helpers behind the sidecar's launch environment: install-id slugs, port
 * candidates taken from a digest of the id, $-style variable expansion, and path handling in both
 * styles (normalising, comparing, splitting and joining lists). The fixture tests then drive the
 * resolvers that read OVISK_CONFIG_DIR, OVISK_DESKTOP_SIDECAR, PATH and the settings file. They
 * run against a temporary home, app-data and resources tree from FakeHostPaths, and EnvGuard
 * restores any variable a test sets.
 */
#include "sidecar/launch_env.h"

#include <gtest/gtest.h>

#include "ovisk/platform/paths.h"
#include "test_support.h"

namespace ovisk::host {
namespace {

using platform::path_text;
using testing::EnvGuard;
using testing::FakeHostPaths;
using testing::TempDir;

// Dots become dashes, letters are lowercased and "-windows" is appended. In slugify_chars each
// character outside a-z and 0-9 becomes one dash, counted per code point rather than per byte, so
// Ä, the emoji and "_" give three dashes.
TEST(InstallId, DerivesFromTheApplicationIdentifier) {
  EXPECT_EQ(derive_install_id("com.oviskhq.ovisk.desktop.runtime"), "com-oviskhq-ovisk-desktop-runtime-windows");
  EXPECT_EQ(derive_install_id("com.Example.App"), "com-example-app-windows");
  EXPECT_EQ(slugify_chars("a\u00C4\U0001F600_b"), "a---b");  // one "-" per character
  EXPECT_EQ(slugify_chars("x..y"), "x--y");
}

TEST(InstallId, PortCandidatesFollowTheDigest) {
  // Digest prefixes taken with sha256sum: 7e0f978b90dda871 gives h = 15777; ba7816bf8f01cfea
  // ("abc") gives h = 4074.
  auto ports = loopback_port_candidates("com-oviskhq-ovisk-desktop-runtime-windows");
  // Index 0 is 8766 for both ids. The other 32 run on from 12000 + h: for "abc", h = 4074 gives
  // 16074 through 16105.
  EXPECT_EQ(ports[0], 8766);
  for (std::size_t k = 0; k < 32; ++k) EXPECT_EQ(ports[k + 1], 27777 + k);
  auto abc = loopback_port_candidates("abc");
  EXPECT_EQ(abc[0], 8766);
  EXPECT_EQ(abc[1], 16074);
  EXPECT_EQ(abc[32], 16105);
}

TEST(EnvReferences, ExpandsDollarFormsOnly) {
  EnvGuard env;
  env.set("OVISK_T_FOO", "bar");
  env.set("A B", "spaced");
  env.set("OVISK_T_SELF", "$OVISK_T_FOO");
  env.set("OVISK_T_NOPE", std::nullopt);
  struct Case {
    std::string in, out;
  };
  // Only $NAME and ${NAME} of a set variable expand. Unset names, a trailing or bare $, an empty
  // or unclosed brace and %NAME% stay as written. The braced form takes any text up to "}", so "A
  // B" resolves. The bare name stops at "/" or "\\".
  const Case cases[] = {
      {"$OVISK_T_FOO/x", "bar/x"},
      {"${OVISK_T_FOO}x", "barx"},
      {"$OVISK_T_FOO$OVISK_T_FOO", "barbar"},
      {"$OVISK_T_NOPE\\cfg", "$OVISK_T_NOPE\\cfg"},
      {"${A B}", "spaced"},
      {"${OVISK_T_NOPE}", "${OVISK_T_NOPE}"},
      {"cost$", "cost$"},
      {"$-x", "$-x"},
      {"${}", "${}"},
      {"${OVISK_T_FOO", "${OVISK_T_FOO"},
      {"$OVISK_T_SELF", "$OVISK_T_FOO"},  // inserted text is not scanned again
      {"%OVISK_T_FOO%", "%OVISK_T_FOO%"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_env_references(c.in), c.out) << c.in;
}

TEST(PathRules, NormaliseCompareSplitAndJoin) {
  constexpr auto W = PathStyle::kWindows;
  constexpr auto P = PathStyle::kPosix;
  EXPECT_EQ(normalize_lexically("C:\\a\\.\\b\\..\\c", W), "C:\\a\\c");
  EXPECT_EQ(normalize_lexically("C:/x/y/", W), "C:\\x\\y");
  // ".." cannot climb past the root. "C:\\..\\.." stays at "C:\\", and the "\\\\server\\share" and
  // "\\\\?\\C:" prefixes are kept whole as roots.
  EXPECT_EQ(normalize_lexically("C:\\..\\..", W), "C:\\");
  EXPECT_EQ(normalize_lexically("\\\\server\\share\\a\\..\\..\\b", W), "\\\\server\\share\\b");
  EXPECT_EQ(normalize_lexically("\\\\?\\C:\\a\\..\\b", W), "\\\\?\\C:\\b");
  EXPECT_EQ(normalize_lexically("/a/./b/../c", P), "/a/c");
  EXPECT_EQ(normalize_lexically("/../x", P), "/x");

  // Comparison ignores separator style, doubled and trailing separators and "." segments. It does
  // not ignore letter case, and a rooted path never equals a relative one. On POSIX a backslash is
  // an ordinary character.
  EXPECT_TRUE(same_path("C:\\Git\\bin\\", "C:/Git//bin", W));
  EXPECT_TRUE(same_path("C:\\a\\.\\b", "C:\\a\\b", W));
  EXPECT_FALSE(same_path("C:\\Git\\bin", "c:\\git\\bin", W));
  EXPECT_FALSE(same_path("\\a", "a", W));
  EXPECT_TRUE(same_path("/a//b/", "/a/b", P));
  EXPECT_FALSE(same_path("/a\\b", "/a/b", P));

  // Windows lists honour double quotes around an entry holding ";", and empty entries are kept in
  // their place.
  EXPECT_EQ(split_path_list("C:\\a;\"C:\\b;c\";;D:\\d", W),
            (std::vector<std::string>{"C:\\a", "C:\\b;c", "", "D:\\d"}));
  EXPECT_EQ(split_path_list("/a::/b", P), (std::vector<std::string>{"/a", "", "/b"}));
  // Joining quotes an entry that holds the separator. It fails on an entry holding a double quote,
  // which cannot be written.
  EXPECT_EQ(*join_path_list({"C:\\a", "C:\\b;c"}, W), "C:\\a;\"C:\\b;c\"");
  EXPECT_FALSE(join_path_list({"C:\\a\"b"}, W));
  EXPECT_EQ(*join_path_list({"/a", "/b"}, P), "/a:/b");

  std::vector<std::string> list;
  // Empty entries and ones same_path already matches are skipped. "c:\\git\\bin" differs only in
  // case, so it is added.
  for (const char* p : {"C:\\Git\\bin", "", "C:/Git/bin/", "c:\\git\\bin", "C:\\Git\\bin"}) push_unique_path(list, p, W);
  EXPECT_EQ(list, (std::vector<std::string>{"C:\\Git\\bin", "c:\\git\\bin"}));
}

class LaunchEnvTest : public ::testing::Test {
 protected:
  // Clears both override variables so defaults apply unless a case sets them, and creates the fake
  // home folder.
  void SetUp() override {
    env_.set("OVISK_CONFIG_DIR", std::nullopt);
    env_.set("OVISK_DESKTOP_SIDECAR", std::nullopt);
    fs::create_directories(*paths_.home_);
  }
  // What a path that exists resolves to, and what a missing one normalises to.
  static fs::path canonical(const fs::path& p) { return *platform::canonicalize(p); }
  static fs::path lexical(const fs::path& p) {
    return platform::path_from_utf8(normalize_lexically(path_text(p), kNativePathStyle));
  }
  TempDir tmp_;
  FakeHostPaths paths_{tmp_.path()};
  EnvGuard env_;
};

TEST_F(LaunchEnvTest, ResolvesTheConfigurationDirectory) {
  const fs::path home = *paths_.home_;
  const fs::path base = *paths_.app_data_ / "runtime";
  fs::create_directories(home / "conf");
  env_.set("OVISK_T_DIR", path_text(home));
  env_.set("OVISK_T_NOPE", std::nullopt);
  struct Case {
    std::optional<std::string> value;
    fs::path expected;
  };
  // Unset, empty or blank values mean home/.ovisk. The value is trimmed, and "~" or "~/" starts at
  // home. Other relative values, "~x" included, start at app_data/runtime, and ".." may climb
  // above it. Existing results come back canonical and missing ones only normalised. An unexpanded
  // variable stays a literal folder name.
  const Case cases[] = {
      {std::nullopt, home / ".ovisk"},
      {"", home / ".ovisk"},
      {" \t ", home / ".ovisk"},
      {" ~ ", canonical(home)},
      {"~/conf", canonical(home / "conf")},
      {"~/missing/../conf2", lexical(home / "conf2")},
      {"~x", lexical(base / "~x")},
      {"conf", lexical(base / "conf")},
      {"a/../../b", lexical(base.parent_path() / "b")},
      {"$OVISK_T_DIR/conf", canonical(home / "conf")},
      {"${OVISK_T_DIR}/new", lexical(home / "new")},
      {"$OVISK_T_NOPE/cfg", lexical(base / "$OVISK_T_NOPE" / "cfg")},
  };
  for (const auto& c : cases) {
    env_.set("OVISK_CONFIG_DIR", c.value);
    auto dir = resolve_desktop_config_dir(paths_);
    ASSERT_TRUE(dir) << c.value.value_or("<unset>");
    EXPECT_EQ(path_text(*dir), path_text(c.expected)) << c.value.value_or("<unset>");
  }

  // A relative value needs the app-data folder. With home gone too, the home error is the one
  // reported.
  env_.set("OVISK_CONFIG_DIR", "conf");
  paths_.app_data_.reset();
  EXPECT_EQ(resolve_desktop_config_dir(paths_).error().message(), "no local data folder");
  paths_.home_.reset();
  EXPECT_EQ(resolve_desktop_config_dir(paths_).error().message(), "no home folder");
}

TEST_F(LaunchEnvTest, ResolvesTheSidecarExecutable) {
#ifdef _WIN32
  const std::string name = "sidecar/ovisk-sidecar/ovisk-sidecar.exe";
#else
  const std::string name = "sidecar/ovisk-sidecar/ovisk-sidecar";
#endif
  // Without the override, the executable sits at a fixed path under resources. When the override
  // is set, even to an empty or padded value, it is used untrimmed. With neither override nor
  // resources there is no result.
  EXPECT_EQ(*resolve_sidecar_executable(paths_), *paths_.resources_ / name);
  env_.set("OVISK_DESKTOP_SIDECAR", "");
  EXPECT_EQ(*resolve_sidecar_executable(paths_), fs::path(""));  // set, even empty: taken as it stands
  env_.set("OVISK_DESKTOP_SIDECAR", " rel/side car ");
  EXPECT_EQ(*resolve_sidecar_executable(paths_), fs::path(" rel/side car "));
  env_.set("OVISK_DESKTOP_SIDECAR", std::nullopt);
  paths_.resources_.reset();
  EXPECT_FALSE(resolve_sidecar_executable(paths_));
}

TEST_F(LaunchEnvTest, AssemblesTheGuiPathInItsOrder) {
  const fs::path home = *paths_.home_;
  // The executable's relative path is appended as written, so its folder keeps a forward slash.
  const fs::path sidecar_dir = *paths_.resources_ / "sidecar/ovisk-sidecar";
  fs::create_directories(sidecar_dir);
  fs::create_directories(home / "search");
#ifdef _WIN32
  const std::string git = "Git.EXE", npm_other = "npm.cmd";
#else
  const std::string git = "git", npm_other = "npm.sh";
#endif
  testing::write_text(home / "tools" / git, "");
  testing::write_text(home / "tools" / "node", "");
  testing::write_text(home / "other" / npm_other, "");
  testing::write_text(home / "x" / "x", "");
  const std::string tools = path_text(home / "tools"), search = path_text(home / "search");
  testing::write_text(home / ".ovisk" / "settings.yml",
                      "desktop:\n  toolPaths:\n"
                      "    git: '" + path_text(home / "tools" / git) + "'\n"
                      "    node: '" + path_text(home / "tools" / "node") + "'\n"
                      "    npm: '" + path_text(home / "other" / npm_other) + "'\n"
                      "    x: '" + path_text(home / "x" / "x") + "'\n"
                      "    npx: relative/npx\n"
                      "    terraform: '" + path_text(home / "tools") + "'\n"
                      "  searchPaths:\n    - '" + search + "'\n    - '" + path_text(home / "missing") +
                      "'\n    - relative\n");
#ifdef _WIN32
  // Expected order: the settings' tools folder, then the existing absolute searchPaths, then the
  // inherited PATH with entries matching earlier ones dropped and quotes restored, then the
  // sidecar's folder. On Windows, System32 and the Windows folder follow, under C:\\Windows when
  // SystemRoot is unset.
  env_.set("PATH", "C:\\p1;\"C:\\p;2\";" + tools + ";C:\\p1\\");
  env_.set("SystemRoot", std::nullopt);
  const std::string expected = tools + ";" + search + ";C:\\p1;\"C:\\p;2\";" + path_text(sidecar_dir) +
                               ";C:\\Windows\\System32;C:\\Windows";
#else
  env_.set("PATH", "/p1:/p2:" + tools + ":/p1/");
  const std::string expected = tools + ":" + search + ":/p1:/p2:" + path_text(sidecar_dir);
#endif
  auto gui_path = assemble_gui_path(paths_);
  ASSERT_TRUE(gui_path) << gui_path.error().chain();
  EXPECT_EQ(*gui_path, expected);

  // A folder the join cannot express: a double quote on Windows, a colon on POSIX.
#ifdef _WIN32
  env_.set("OVISK_DESKTOP_SIDECAR", "C:\\with\"quote\\sidecar.exe");
#else
  env_.set("OVISK_DESKTOP_SIDECAR", "/with:colon/sidecar");
#endif
  // The sidecar's folder goes into the joined list, so a character the join cannot express fails
  // the whole assembly with this message.
  auto bad = assemble_gui_path(paths_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "assemble Desktop GUI PATH");
}

}  // namespace
}  // namespace ovisk::host
