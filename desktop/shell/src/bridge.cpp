#include "bridge.h"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "ovisk/base/text.h"
#include "ovisk/platform/system.h"

namespace ovisk::shell::bridge {

std::string page_script(std::string_view secret) {
  // Captured at document start, before any page script can replace them.
  std::string script = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.ovisk;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var has = Object.prototype.hasOwnProperty;
  var secret = '@SECRET@';
  function invoke(command, args) {
    var message;
    try {
      message = stringify({secret: secret, command: String(command), args: args === undefined ? {} : args});
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then(function (reply) {
      var answer = parse(reply);
      if (has.call(answer, 'error')) throw answer.error;
      return answer.value;
    }, function (e) {
      throw String(e && e.message ? e.message : e);
    });
  }
  Object.defineProperty(window, '__OVISK__', {
    value: Object.freeze({invoke: invoke}), configurable: false, enumerable: false, writable: false
  });
})();
)JS";
  script.replace(script.find("@SECRET@"), 8, secret);
  return script;
}

Result<Call> read_message(std::string_view message, std::string_view secret) {
  auto refused = [] { return fail("command bridge message refused"); };
  auto value = json::parse_strict(message);
  if (!value || !value->is_object()) return refused();
  const json::Value* given = value->find("secret");
  if (!given || !given->is_string() || secret.empty()) return refused();
  // Constant-time comparison: the secret is the one thing a frame must not be able to guess.
  if (given->as_string().size() != secret.size() ||
      sodium_memcmp(given->as_string().data(), secret.data(), secret.size()) != 0) {
    return refused();
  }
  const json::Value* command = value->find("command");
  if (!command || !command->is_string()) return refused();
  Call call{command->as_string(), json::Value::object()};
  if (const json::Value* args = value->find("args"); args && !args->is_null()) call.args = *args;
  return call;
}

std::string value_reply(std::string_view json_value) {
  return "{\"value\":" + std::string(json_value) + "}";
}

std::string error_reply(std::string_view message) {
  return nlohmann::json{{"error", std::string(message)}}.dump(-1, ' ', false,
                                                              nlohmann::json::error_handler_t::replace);
}

std::string new_secret() {
  std::array<std::uint8_t, 32> bytes;
  platform::random_bytes(bytes);
  return to_hex(bytes);
}

}  // namespace ovisk::shell::bridge
