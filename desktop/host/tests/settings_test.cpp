/*
 * Checks the two readings of the desktop settings file and the resolvers built on them. The shell
 * reading, `parse_desktop_settings`, takes `ui.language` and `appearance.theme` and either accepts
 * the whole text or rejects it. The supervisor reading, `parse_desktop_path_settings`, looks only
 * at the `desktop` section and falls back to empty defaults. Table-driven cases cover normal YAML,
 * null tagging, and hostile texts that test the size, depth, alias and entry bounds. The
 * `ResolveFromSettings` fixture writes `~/.ovisk/settings.yml` under a fake home with the locale
 * variables cleared, so `resolve_ui_language`, `resolve_theme` and `read_desktop_path_settings`
 * see only what each case plants.
 */
#include "state/settings.h"

#include <gtest/gtest.h>

#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "test_support.h"

namespace ovisk::host {
namespace {

using testing::EnvGuard;
using testing::FakeHostPaths;
using testing::TempDir;

// The cases expect the first list entry cut at '_', '-', '.', '@' or ':', trimmed and lowercased
// to two letters. "zh_CN.UTF-8" gives "zh" and " DE\t" gives "de". "C", "POSIX", the three-letter
// "eng", "sr-Latn-RS", a non-ASCII letter and an empty first entry such as ":fr" give nothing.
TEST(LanguageCode, NormalisesTheFirstEntry) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"zh_CN.UTF-8", "zh"}, {"pt-BR", "pt"},  {"zh-Hant-TW", "zh"}, {"de_DE@euro", "de"},
      {" DE\t", "de"},       {"fr:en", "fr"},  {"EN", "en"},         {"ja.eucJP", "ja"},
      {"C", {}},             {"POSIX", {}},    {"C.UTF-8", {}},      {"eng", {}},
      {"sr-Latn-RS", {}},    {"", {}},         {":fr", {}},          {"en :fr", {}},
      {"\u00C9s", {}},
  };
  // The brackets make leading and trailing whitespace visible when a case fails.
  for (const auto& c : cases) EXPECT_EQ(normalize_language_code(c.in), c.out) << "[" << c.in << "]";
}

// Values are kept exactly as written ("JA", "  sepia "), and a scalar 5 reads as "5". Unknown
// keys, even duplicated ones, are ignored. A whole file is rejected by a duplicated wanted
// section, a non-mapping root, a second document, a complex key or invalid UTF-8.
TEST(SettingsFile, ShellReadingTakesTheWholeFileOrNothing) {
  struct Case {
    std::string text;
    std::optional<std::string> language, theme;
    bool valid = true;
  };
  const Case cases[] = {
      {"ui:\n  language: JA\nappearance:\n  theme: '  sepia '\n", "JA", "  sepia "},
      {"ui: {language: fr, other: [1, 2]}\nunknown: {a: [b]}\nunknown: 1\ndesktop: 5\n", "fr", {}},
      {"appearance:\n  theme: 5\n", {}, "5"},
      {"ui:\n  language: ~\nappearance:\n  theme: \"null\"\n", {}, "null"},
      {"ui:\nappearance:\n  theme: ivory\n", {}, "ivory"},
      {"ui: null\nappearance: {theme: ''}\n", {}, {}},
      {"base: &b {language: de}\nui: *b\n", "de", {}},
      {"", {}, {}, false},
      {"# only a comment\n", {}, {}, false},
      {"ui:\n  language: fr\nappearance:\n  theme: [a]\n", {}, {}, false},
      {"appearance: {theme: sepia}\nappearance: {theme: ivory}\n", {}, {}, false},
      {"ui: 5\nappearance: {theme: sepia}\n", {}, {}, false},
      {"ui: {language: {x: 1}}\n", {}, {}, false},
      {"[a, b]\n", {}, {}, false},
      {"~\n", {}, {}, false},
      {"ui: {language: fr}\n---\nui: {language: de}\n", {}, {}, false},
      {"ui: {language: fr\n", {}, {}, false},
      {"? [a]\n: 1\nui: {language: fr}\n", {}, {}, false},
      {"ui: {language: \"\xff\"}\n", {}, {}, false},
  };
  for (const auto& c : cases) {
    auto s = parse_desktop_settings(c.text);
    ASSERT_EQ(s.has_value(), c.valid) << c.text;
    // A rejected text has nothing to compare, so the field checks only run on a parsed value.
    if (!s) continue;
    // A missing section and a missing key both compare as nullopt here.
    EXPECT_EQ(s->ui ? s->ui->language : std::nullopt, c.language) << c.text;
    EXPECT_EQ(s->appearance ? s->appearance->theme : std::nullopt, c.theme) << c.text;
  }
}

// A later duplicate tool key wins ("git=/g2/git"). Other sections, even a malformed "ui: 5", don't
// matter. An empty `toolPaths:` value is treated as absent, but an explicit "~", a scalar
// searchPaths, a duplicated `desktop` or a second document empties the whole section.
TEST(SettingsFile, SupervisorReadingTakesItsSectionOrNothing) {
  struct Case {
    std::string text;
    std::vector<std::string> tools;  // "key=path"
    std::vector<std::string> search;
  };
  const Case cases[] = {
      {"desktop:\n  toolPaths:\n    npm: /n/npm\n    git: /g/git\n    git: /g2/git\n  searchPaths: [/a, /b]\n"
       "ui: 5\n",
       {"git=/g2/git", "npm=/n/npm"}, {"/a", "/b"}},
      {"desktop:\n  toolPaths:\n  searchPaths:\n    - /a\n", {}, {"/a"}},
      {"desktop:\n", {}, {}},
      {"desktop: ~\n", {}, {}},
      {"desktop:\n  toolPaths: ~\n  searchPaths: [/a]\n", {}, {}},
      {"desktop:\n  toolPaths: {git: /g}\n  searchPaths: /a\n", {}, {}},
      {"desktop:\n  toolPaths: {git: [/g]}\n", {}, {}},
      {"desktop: [a]\n", {}, {}},
      {"desktop: {searchPaths: [/a]}\ndesktop: {searchPaths: [/b]}\n", {}, {}},
      {"desktop: {searchPaths: [/a]}\n---\n", {}, {}},
  };
  for (const auto& c : cases) {
    DesktopPathSettings s = parse_desktop_path_settings(c.text);
    std::vector<std::string> tools, search;
    // The expected lists put "git" before "npm" although the file lists npm first, so `tool_paths`
    // must iterate in key order.
    for (const auto& [k, v] : s.tool_paths) tools.push_back(k + "=" + v.string());
    for (const auto& p : s.search_paths) search.push_back(p.string());
    EXPECT_EQ(tools, c.tools) << c.text;
    EXPECT_EQ(search, c.search) << c.text;
  }
}

// Whatever the bytes, each reading answers: a reading, or its defaults as a whole.
TEST(SettingsFile, HostileTextsGiveAnAnswer) {
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // Nine levels of aliases, each naming the one before ten times: 10^9 nodes if copied.
  std::string laughs = "a0: &a0 [x]\n";
  // Line i reads "ai: &ai [...]", naming a(i-1) ten times. For example, i=1 gives "a1: &a1 [*a0,
  // *a0, ... , *a0]", with nine comma-joined copies and a final one.
  for (int i = 1; i < 10; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" +
              repeat("*a" + std::to_string(i - 1) + ", ", 9) + "*a" + std::to_string(i - 1) + "]\n";
  }
  // The trailing '#' turns the padding into a comment, and the padding is sized so the whole text
  // is exactly `kSettingsFileMaxBytes` long.
  const std::string fits = "ui: {language: fr}\n#";
  struct Case {
    std::string name, text;
    // An empty string means the text parsed without a language ("a: 1"), which is different from a
    // rejected text.
    std::optional<std::string> language;  // nullopt: no settings at all
  };
  const Case cases[] = {
      {"plain mapping", "a: 1\n", ""},
      {"lone comma", ",", std::nullopt},
      {"comma then anchor", ",x: &a", std::nullopt},
      {"alias to no anchor", "ui: *nowhere\n", std::nullopt},
      {"alias of itself", "ui: &u {language: fr, self: *u}\n", "fr"},
      {"alias fan-out", laughs + "ui: {language: fr}\n", "fr"},
      {"nested 64 deep", "skip: " + repeat("[", 63) + repeat("]", 63) + "\nui: {language: fr}\n", "fr"},
      {"nested too deep", "skip: " + repeat("[", 64) + repeat("]", 64) + "\nui: {language: fr}\n", std::nullopt},
      {"unclosed nesting", repeat("[", 100000), std::nullopt},
      {"at the size cap", fits + std::string(kSettingsFileMaxBytes - fits.size(), 'x'), "fr"},
      {"past the size cap", fits + std::string(kSettingsFileMaxBytes - fits.size() + 1, 'x'), std::nullopt},
      {"control character", "ui: {language: f\x01r}\n", std::nullopt},
  };
  // `SCOPED_TRACE` tags each failure with the case name, since the texts themselves can be huge.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parse_desktop_settings(c.text);
    ASSERT_EQ(s.has_value(), c.language.has_value());
    if (s) {
      EXPECT_EQ(s->ui ? s->ui->language.value_or("") : "", *c.language);
    }
    // None of these texts holds tool paths, so the supervisor reading must return empty rather
    // than fail.
    EXPECT_TRUE(parse_desktop_path_settings(c.text).tool_paths.empty());
  }
  // The supervisor's reading of an oversized file gives no paths either.
  const std::string paths = "desktop: {searchPaths: [/a]}\n#";
  EXPECT_EQ(parse_desktop_path_settings(paths).search_paths.size(), 1u);
  // The same text plus `kSettingsFileMaxBytes` bytes of comment is past the cap, so the path
  // reading drops even its one valid entry.
  EXPECT_TRUE(parse_desktop_path_settings(paths + std::string(kSettingsFileMaxBytes, 'x')).search_paths.empty());
}

// An alias names its anchor's node without copying it, but a reading copies what it takes: each
// reading stops at its bounds, and past them the file gives that reading's defaults as a whole.
TEST(SettingsFile, AliasesCannotMultiplyWhatAReadingTakes) {
  // Builds a flow sequence "[item, item, ...]" of n items.
  auto aliases = [](std::string_view item, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + std::string(item);
    return out + "]";
  };
  // Builds a flow mapping "{t0: *p, t1: *p, ...}" of n tools, all naming the anchor p.
  auto tools = [](std::size_t n) {
    std::string out = "{";
    for (std::size_t i = 0; i < n; ++i) out += (i ? ", t" : "t") + std::to_string(i) + ": *p";
    return out + "}";
  };
  const std::size_t max = kSettingsReadingMaxEntries;
  // Sixteen copies of `big` reach the byte bound exactly, and a seventeenth passes it.
  const std::string big(kSettingsReadingMaxBytes / 16, 'b');  // 16 of them fill the byte bound
  const std::string ui = "ui: {language: fr}\n";
  struct Case {
    std::string name, text;
    std::size_t tools, search;  // 0 and 0 when the reading gives its defaults
  };
  // The entry bound is shared: max/2 tools plus max/2 paths fit, but one path more gives both
  // lists empty. In "tool names count", `big` is one byte shorter, yet the sixteen names
  // "t0".."t15" still push the total past the bound.
  const Case cases[] = {
      {"entries at the bound", ui + "x: &p /p\ndesktop: {searchPaths: " + aliases("*p", max) + "}\n", 0, max},
      {"entries past the bound", ui + "x: &p /p\ndesktop: {searchPaths: " + aliases("*p", max + 1) + "}\n", 0, 0},
      {"tools and paths share the bound",
       ui + "x: &p /p\ndesktop: {toolPaths: " + tools(max / 2) + ", searchPaths: " + aliases("*p", max / 2) + "}\n",
       max / 2, max / 2},
      {"tools and paths past the shared bound",
       ui + "x: &p /p\ndesktop: {toolPaths: " + tools(max / 2) + ", searchPaths: " + aliases("*p", max / 2 + 1) +
           "}\n",
       0, 0},
      {"bytes at the bound", ui + "x: &p " + big + "\ndesktop: {searchPaths: " + aliases("*p", 16) + "}\n", 0, 16},
      {"bytes past the bound", ui + "x: &p " + big + "\ndesktop: {searchPaths: " + aliases("*p", 17) + "}\n", 0, 0},
      // A tool's name counts as well as its path.
      {"tool names count",
       ui + "x: &p " + big.substr(1) + "\ndesktop: {toolPaths: " + tools(16) + "}\n", 0, 0},
      // 131 kB that would take 1.4 GB: a 64 KiB text named 21,000 times.
      {"one text named by every alias",
       ui + "x: &p /" + std::string(65535, 'a') + "\ndesktop: {searchPaths: " + aliases("*p", 21000) + "}\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopPathSettings s = parse_desktop_path_settings(c.text);
    EXPECT_EQ(s.tool_paths.size(), c.tools);
    EXPECT_EQ(s.search_paths.size(), c.search);
    // The shell's reading has its own bounds and is not touched by the path settings.
    auto shell = parse_desktop_settings(c.text);
    ASSERT_TRUE(shell && shell->ui);
    EXPECT_EQ(shell->ui->language, "fr");
  }
}

// "null", "~", "NULL", `!!null` and an empty quoted string give no theme. Quoting or `!!str` keeps
// the text, and a literal block keeps its trailing newline.
TEST(SettingsFile, TagsAndQuotingDecideWhatIsNull) {
  struct Case {
    std::string theme_value;
    std::optional<std::string> theme;
  };
  const Case cases[] = {
      {"null", {}},        {"~", {}},       {"NULL", {}},     {"nulls", "nulls"},   {"'~'", "~"},
      {"!!str null", "null"}, {"!!null", {}}, {"''", {}},      {"|\n    sepia\n", "sepia\n"},
  };
  for (const auto& c : cases) {
    auto s = parse_desktop_settings("appearance:\n  theme: " + c.theme_value + "\n");
    ASSERT_TRUE(s && s->appearance) << c.theme_value;
    EXPECT_EQ(s->appearance->theme, c.theme) << c.theme_value;
  }
}

// `SetUp` clears the locale variables and `OVISK_CONFIG_DIR` so that `settings()` writes the only
// file the resolvers read, under the fake home.
class ResolveFromSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "OVISK_CONFIG_DIR"}) env_.set(v, std::nullopt);
  }
  void settings(const std::string& text) { testing::write_text(*paths_.home_ / ".ovisk" / "settings.yml", text); }
  TempDir tmp_;
  FakeHostPaths paths_{tmp_.path()};
  EnvGuard env_;
};

// A settings language wins when it normalises. An unknown one ("Klingon") falls through to the
// environment, and a rejected file is ignored entirely, so "de" from LANG beats the file's "fr".
// Empty or ':'-led LANGUAGE values are skipped, and with nothing usable the result is "en".
TEST_F(ResolveFromSettings, LanguageComesFromSettingsThenEnvironment) {
  struct Case {
    std::optional<std::string> settings;
    std::map<std::string, std::string> env;
    std::string language;
  };
  const Case cases[] = {
      {"ui: {language: JA}\n", {{"LANG", "fr_FR.UTF-8"}}, "ja"},
      {"ui: {language: Klingon}\n", {{"LANG", "fr_FR.UTF-8"}}, "fr"},
      {"ui: {language: fr}\nappearance: {theme: [x]}\n", {{"LANG", "de_DE"}}, "de"},
      {std::nullopt, {{"LANGUAGE", ""}, {"LC_ALL", "de_AT.UTF-8"}}, "de"},
      {std::nullopt, {{"LANGUAGE", ":de"}, {"LC_MESSAGES", "pt_PT"}}, "pt"},
      {std::nullopt, {{"LANGUAGE", "zh_TW:en"}, {"LANG", "es"}}, "zh"},
      {std::nullopt, {{"LANG", "\xff"}, {"LC_ALL", "C"}}, "en"},
      {std::nullopt, {}, "en"},
  };
  for (const auto& c : cases) {
    // Clearing the home keeps one case's file from leaking into the next.
    fs::remove_all(*paths_.home_);
    if (c.settings) settings(*c.settings);
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) env_.set(v, std::nullopt);
    for (const auto& [k, v] : c.env) env_.set(k, v);
#ifdef _WIN32
    // On Windows the user's locale decides the fallback, so the "en" expectations are skipped.
    if (c.language == "en") continue;  // the user's locale decides there
#endif
    EXPECT_EQ(resolve_ui_language(paths_), c.language) << c.settings.value_or("<none>");
  }
}

// The theme is trimmed and must match a known name case-sensitively, so "Sepia" gives graphite.
// Sections the shell reading does not take, such as "desktop: {toolPaths: 5}", leave the theme
// alone.
TEST_F(ResolveFromSettings, ThemeIsOneOfTheFiveOrGraphite) {
  struct Case {
    std::optional<std::string> settings;
    std::string theme;
  };
  const Case cases[] = {
      {"appearance:\n  theme: \"  sepia \"\n", "sepia"},
      {"appearance: {theme: midnight}\nui: {language: 5}\n", "midnight"},
      {"appearance: {theme: Sepia}\n", "graphite"},
      {"appearance: {theme: 5}\n", "graphite"},
      {"ui:\nappearance: {theme: evergreen}\n", "evergreen"},
      {"appearance: {theme: ivory}\ndesktop: {toolPaths: 5}\n", "ivory"},
      {std::nullopt, "graphite"},
  };
  for (const auto& c : cases) {
    fs::remove_all(*paths_.home_);
    if (c.settings) settings(*c.settings);
    EXPECT_EQ(resolve_theme(paths_), c.theme) << c.settings.value_or("<none>");
  }
  // Without a home there is no settings path, so the theme falls back and the path reading gives
  // no value at all.
  paths_.home_.reset();  // no configuration directory: defaults
  EXPECT_EQ(resolve_theme(paths_), "graphite");
  EXPECT_FALSE(read_desktop_path_settings(paths_));
}

// A settings file that cannot be read as one gives the defaults at once: a FIFO or a device
// that would block or never end, or a file past the size cap.
TEST_F(ResolveFromSettings, UnreadableFilesGiveTheDefaultsAtOnce) {
  const fs::path file = *paths_.home_ / ".ovisk" / "settings.yml";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // The trailing '#' makes the padding added in the oversized case a comment.
  const std::string valid = "appearance: {theme: sepia}\ndesktop: {searchPaths: [/a]}\n#";
  const Case cases[] = {
      {"oversized", [&] { settings(valid + std::string(kSettingsFileMaxBytes, 'x')); }},
#ifndef _WIN32
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
#endif
  };
  // The baseline proves the valid file reads as sepia, so a later graphite comes from the planted
  // file.
  settings(valid);
  ASSERT_EQ(resolve_theme(paths_), "sepia");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both `mkfifo` and `create_symlink` fail if the path already exists.
    fs::remove(file);
    c.plant();
    EXPECT_EQ(resolve_theme(paths_), "graphite");
    auto paths = read_desktop_path_settings(paths_);
    // Unlike the missing home above, an unreadable file still yields a reading, just with empty
    // paths.
    ASSERT_TRUE(paths);
    EXPECT_TRUE(paths->search_paths.empty());
  }
}

}  // namespace
}  // namespace ovisk::host
