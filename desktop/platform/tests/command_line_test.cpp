/*
 * Checks how one argument is quoted for a command line and how a program and its arguments are
 * joined. The expected strings are in the form the C runtime splits back into the same items.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovisk/platform/process.h"

namespace ovisk::platform {
namespace {

TEST(CommandLineTest, QuotesItemsAsTheCRuntimeSplitsThem) {
  struct Case {
    std::string item;
    std::string expected;
  };
  // Only items with a space or tab, or empty ones, are wrapped in quotes; a newline alone is not.
  // Inside quotes, backslashes are doubled only before a quote: a\"b becomes "a\\\"b".
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {R"(C:\dir\)", R"(C:\dir\)"},  // no space: unquoted even with a trailing backslash
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(C:\with space\)", R"("C:\with space\\")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\b c)", R"("a\\b c")"},  // backslashes not before a quote stay as they are
      {"line\nbreak", "line\nbreak"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
  };
  for (const auto& c : cases) {
    std::string line;
    append_command_line_arg(line, c.item);
    EXPECT_EQ(line, c.expected) << c.item;
  }
}

TEST(CommandLineTest, JoinsProgramAndArgumentsWithSpaces) {
  // The empty last argument must still appear as "", or the argument count would change when
  // split.
  const std::vector<std::string> args = {"--port", "0", "--dir", R"(C:\Program Files\x)", ""};
  EXPECT_EQ(build_command_line(R"(C:\Apps\side car.exe)", args),
            R"("C:\Apps\side car.exe" --port 0 --dir "C:\Program Files\x" "")");
}

}  // namespace
}  // namespace ovisk::platform
