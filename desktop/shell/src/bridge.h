#pragma once

// The page side of the command bridge and the form of its messages (pure, both platforms).
//
// The bridge has two halves in the top frame of the main window. In the page's own script world,
// `window.__OVISK__.invoke(command, args)` hands each call to the bridge world as a DOM event that
// holds nothing but the call. The bridge world, which no page script can enter, is the only world
// that sees the script message handler; once the host has armed it with the run's token it posts
// the calls with the token. Subframes have no bridge world at all, and a pop-up's bridge world is
// told to refuse calls.

#include <optional>
#include <string>
#include <string_view>

#include "ovisk/base/error.h"
#include "ovisk/base/json.h"

namespace ovisk::shell::bridge {

// The script message handler's name (window.webkit.messageHandlers.ovisk in the bridge world only)
// and the bridge world's name.
inline constexpr const char* kHandlerName = "ovisk";
inline constexpr const char* kWorldName = "ovisk-bridge";

// Page world, top frame, document start: defines window.__OVISK__.
std::string page_script();
// Bridge world, top frame, document start: takes the page's calls and posts them once armed.
std::string world_script();
// Evaluated in the bridge world of a top document: arms it with the token, or with nullopt makes
// it refuse every call (a window without the bridge).
std::string arm_script(const std::optional<std::string>& token);

struct Call {
  std::string command;
  json::Value args;
};

// Reads a message: {"secret": ..., "command": ..., "args": ...}. A message without the run's
// token is refused ("command bridge message refused"), as is one that is not of that form.
Result<Call> read_message(std::string_view message, std::string_view token);

// The replies the page script reads: {"value": <json>} or {"error": "<text>"}.
std::string value_reply(std::string_view json_value);
std::string error_reply(std::string_view message);

// 32 random bytes in hexadecimal.
std::string new_secret();

}  // namespace ovisk::shell::bridge
