/*
 * Tests read_message and arm_script. read_message takes a bridge message only when it is a JSON
 * object whose secret string equals the host token exactly and whose command is a string.
 * arm_script writes the JavaScript that passes the token, or null, to the page's __oviskArm
 * function if that function exists.
 */
#include "bridge.h"

#include <gtest/gtest.h>

namespace ovisk::shell::bridge {
namespace {

// 64 characters long, the same length the GUI test asserts for the running app's secret.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(BridgeMessage, OnlyAWellFormedCallWithTheTokenIsTaken) {
  struct Case {
    std::string message;
    std::string want;  // "command args" as read, or the error
  };
  const std::string good = std::string(R"({"secret":")") + kToken;
  // A token one character longer or shorter, a missing, empty or non-string secret, a non-string
  // command, a non-object and empty or unterminated input all give the same refusal text, so the
  // error does not tell which check failed.
  const Case cases[] = {
      {(good + R"(","command":"echo","args":{"a":[1,"x"]}})"), R"(echo {"a":[1,"x"]})"},
      {(good + R"(","command":"echo"})"), "echo {}"},
      {(good + R"(","command":"echo","args":null})"), "echo {}"},
      {(good + R"(0","command":"echo"})"), "command bridge message refused"},
      {(good.substr(0, good.size() - 1) + R"(","command":"echo"})"), "command bridge message refused"},
      {R"({"command":"echo","args":{}})", "command bridge message refused"},
      {R"({"secret":"","command":"echo"})", "command bridge message refused"},
      {R"({"secret":7,"command":"echo"})", "command bridge message refused"},
      {(good + R"(","command":7})"), "command bridge message refused"},
      {"[1]", "command bridge message refused"},
      {"", "command bridge message refused"},
      {"{", "command bridge message refused"},
  };
  for (const auto& c : cases) {
    auto call = read_message(c.message, kToken);
    // A taken call prints as its command and its args dumped; missing or null args read as an
    // empty object.
    std::string got = call ? call->command + " " + call->args.to_nlohmann().dump() : call.error().message();
    EXPECT_EQ(got, c.want) << c.message;
  }
  // Without a token of its own the host takes nothing.
  EXPECT_FALSE(read_message(R"({"secret":"","command":"echo"})", ""));
}

TEST(BridgeMessage, ArmingWritesTheTokenAsAJavaScriptString) {
  // Quotes and backslashes are escaped as in a JSON string literal; the closing script tag is left
  // as it is.
  EXPECT_EQ(arm_script(std::string("ab\"\\</script>")),
            R"(if (typeof __oviskArm === 'function') __oviskArm("ab\"\\</script>"); true;)");
  EXPECT_EQ(arm_script(std::nullopt), "if (typeof __oviskArm === 'function') __oviskArm(null); true;");
}

}  // namespace
}  // namespace ovisk::shell::bridge
