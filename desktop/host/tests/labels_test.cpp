/*
 * Checks label lookup. A language picks its own texts only on an exact, lower-case two-letter
 * match, and every other code gets the default text. An unknown or empty key yields "ovisk" in any
 * language.
 */
#include "state/labels.h"

#include <gtest/gtest.h>

#include <string>

namespace ovisk::host {
namespace {

TEST(Labels, LooksUpByExactLanguageAndKey) {
  struct Case {
    std::string language, key, text;
  };
  // Region suffixes, upper case and the empty code all miss the "zh" column. A bad key falls back
  // the same way for French as for English.
  const Case cases[] = {
      {"de", "menu_fullscreen", "Vollbild"},
      {"zh-CN", "wait", "Wait"},  // only the exact two-letter codes select a column
      {"ZH", "wait", "Wait"},
      {"", "wait", "Wait"},
      {"zh", "wait", "等待"},
      {"ja", "menu_help", "ヘルプ"},
      {"ja", "menu_about", "ovisk について"},
      {"pt", "return_app", "Voltar ao aplicativo"},
      {"fr", "no_such_key", "ovisk"},
      {"en", "", "ovisk"},
  };
  for (const auto& c : cases) EXPECT_EQ(label(c.language, c.key), c.text) << c.language << "/" << c.key;
}

// quit_title and menu_quit must read the same in all seven languages. runtime_stopped must have a
// real entry, not the "ovisk" fallback.
TEST(Labels, QuitTitleAndMenuQuitAgreeInEveryLanguage) {
  for (const char* lang : {"en", "zh", "es", "fr", "de", "ja", "pt"}) {
    EXPECT_EQ(label(lang, "quit_title"), label(lang, "menu_quit")) << lang;
    EXPECT_NE(label(lang, "runtime_stopped"), "ovisk") << lang;
  }
}

}  // namespace
}  // namespace ovisk::host
