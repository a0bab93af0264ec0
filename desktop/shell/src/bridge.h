#pragma once

// The page side of the command bridge and the form of its messages (pure, both platforms).

#include <string>
#include <string_view>

#include "ovisk/base/error.h"
#include "ovisk/base/json.h"

namespace ovisk::shell::bridge {

// The script message handler's name: window.webkit.messageHandlers.ovisk.
inline constexpr const char* kHandlerName = "ovisk";

// The script that defines window.__OVISK__.invoke(command, args) in a top frame. `secret` is the
// run's secret: only messages that carry it are taken as calls.
std::string page_script(std::string_view secret);

struct Call {
  std::string command;
  json::Value args;
};

// Reads a message: {"secret": ..., "command": ..., "args": ...}. A message without the run's
// secret is refused ("command bridge message refused"), as is one that is not of that form.
Result<Call> read_message(std::string_view message, std::string_view secret);

// The replies the page script reads: {"value": <json>} or {"error": "<text>"}.
std::string value_reply(std::string_view json_value);
std::string error_reply(std::string_view message);

// 32 random bytes in hexadecimal.
std::string new_secret();

}  // namespace ovisk::shell::bridge
