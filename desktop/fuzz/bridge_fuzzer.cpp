// Messages from the page to the command bridge: every message gets an answer, and one that is
// taken carries exactly this run's token, a string command, and the args it was sent with (an
// empty object when it sent none).

#include "bridge.h"
#include "fuzz_support.h"
#include "ovisk/base/json.h"

using ovisk::fuzz::require;
using ovisk::json::Value;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kToken = "6f7669736b2d6272696467652d746f6b656e2d666f722d66757a7a696e672121";
  const std::string_view message = ovisk::fuzz::as_text(data, size);
  auto call = ovisk::shell::bridge::read_message(message, kToken);
  require(!ovisk::shell::bridge::read_message(message, "").has_value(), "no message is taken without a token");
  if (!call) return 0;

  auto value = ovisk::json::parse_strict(message);
  require(value.has_value() && value->is_object(), "a taken message is a JSON object");
  const Value* secret = value->find("secret");
  require(secret && secret->is_string() && secret->as_string() == kToken, "a taken message has the exact token");
  const Value* command = value->find("command");
  require(command && command->is_string() && command->as_string() == call->command,
          "a taken message's command is its string command");
  const Value* args = value->find("args");
  if (args && !args->is_null()) {
    require(call->args == *args, "a taken message's args are passed on as sent");
  } else {
    require(call->args.is_object() && call->args == Value::object(), "a message without args gets an empty object");
  }
  return 0;
}
