/*
 * Builds the two document-start scripts of the command bridge and the host side of its messages.
 * The page script turns each `__OVISK__.invoke` call into an 'ovisk:call' event that carries JSON
 * text with a numeric id. The world script queues those calls until the code from arm_script gives
 * it a token or null. It then posts {secret, command, args} through the message handler and
 * answers with an 'ovisk:reply' event. The host checks each posted message with read_message
 * against the token from new_secret, and answers with value_reply or error_reply, which the page
 * script unwraps into resolve or reject.
 */
#include "bridge.h"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "ovisk/base/text.h"
#include "ovisk/platform/system.h"

namespace ovisk::shell::bridge {

// Both scripts take what they use at document start, before any page script can replace it.
// Calls and replies cross between the worlds as CustomEvents on the top window whose detail is
// JSON text: strings pass between worlds as they are.

std::string page_script() {
  // Listens in the capture phase and drops replies whose id has no pending call, so each id
  // settles at most once. A reply's inner text is parsed again: an own 'error' key rejects, an
  // object resolves with its value, and any other JSON resolves undefined. For example
  // '{"value":3}' resolves 3. `__OVISK__` is frozen and non-configurable, so page code cannot swap
  // invoke.
  return R"JS((function () {
  'use strict';
  // A pop-up gets no bridge (the host refuses its calls in any case).
  if (window.opener != null) return;
  var target = window;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen = EventTarget.prototype.addEventListener;
  var Custom = CustomEvent;
  var detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var has = Object.prototype.hasOwnProperty;
  var Promise_ = Promise;
  var pending = Object.create(null);
  var next = 0;
  listen.call(target, 'ovisk:reply', function (event) {
    var detail;
    try { detail = detailOf.call(event); } catch (e) { return; }
    if (typeof detail !== 'string') return;
    var message;
    try { message = parse(detail); } catch (e) { return; }
    if (message === null || typeof message !== 'object') return;
    var id = message.id;
    if (typeof id !== 'number' || !has.call(pending, id)) return;
    var call = pending[id];
    delete pending[id];
    var answer;
    try { answer = parse(message.reply); } catch (e) { return call.reject('command bridge reply unreadable'); }
    if (answer !== null && typeof answer === 'object' && has.call(answer, 'error')) {
      call.reject(String(answer.error));
    } else {
      call.resolve(answer === null || typeof answer !== 'object' ? undefined : answer.value);
    }
  }, true);
  function invoke(command, args) {
    return new Promise_(function (resolve, reject) {
      var id = ++next;
      var detail;
      try {
        detail = stringify({id: id, command: String(command), args: args === undefined ? {} : args});
      } catch (e) {
        return reject(String(e));
      }
      pending[id] = {resolve: resolve, reject: reject};
      dispatch.call(target, new Custom('ovisk:call', {detail: detail}));
    });
  }
  Object.defineProperty(window, '__OVISK__', {
    value: Object.freeze({invoke: invoke}), configurable: false, enumerable: false, writable: false
  });
})();
)JS";
}

// Calls that arrive before arming wait in queue and are replayed in order once armed. A malformed
// event (detail that is not a string, no numeric id, no string command) is dropped without any
// reply. A missing args becomes {}. The host's reply string is passed through untouched, while a
// rejected post is wrapped as {error: message}. `__oviskArm` acts only on its first call, so a
// later call cannot replace the token.
std::string world_script() {
  return R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.ovisk;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var token;  // undefined until armed; null: this window has no bridge
  var queue = [];
  function answer(id, reply) {
    window.dispatchEvent(new CustomEvent('ovisk:reply', {detail: stringify({id: id, reply: reply})}));
  }
  function take(call) {
    if (token === undefined) return queue.push(call);
    if (token === null) return answer(call.id, stringify({error: 'command bridge unavailable in this window'}));
    post(stringify({secret: token, command: call.command, args: call.args})).then(function (reply) {
      answer(call.id, String(reply));
    }, function (e) {
      answer(call.id, stringify({error: String(e && e.message ? e.message : e)}));
    });
  }
  window.addEventListener('ovisk:call', function (event) {
    var detail = event.detail;
    if (typeof detail !== 'string') return;
    var call;
    try { call = parse(detail); } catch (e) { return; }
    if (call === null || typeof call !== 'object' || typeof call.id !== 'number' ||
        typeof call.command !== 'string') return;
    take({id: call.id, command: call.command, args: call.args === undefined ? {} : call.args});
  }, true);
  Object.defineProperty(window, '__oviskArm', {
    value: function (given) {
      if (token !== undefined) return;
      token = given;
      var waiting = queue;
      queue = [];
      waiting.forEach(take);
    }
  });
})();
)JS";
}

// The token is serialized by nlohmann::json into a quoted, escaped JavaScript string literal, so
// its characters cannot break out of the call. For example, "ab" gives `if (typeof __oviskArm ===
// 'function') __oviskArm("ab"); true;`. With nullopt, null is passed and that window refuses every
// call. The typeof check makes the script a no-op where the world script did not run.
std::string arm_script(const std::optional<std::string>& token) {
  std::string value = token ? nlohmann::json(*token).dump() : "null";
  return "if (typeof __oviskArm === 'function') __oviskArm(" + value + "); true;";
}

Result<Call> read_message(std::string_view message, std::string_view token) {
  auto refused = [] { return fail("command bridge message refused"); };
  auto value = json::parse_strict(message);
  if (!value || !value->is_object()) return refused();
  const json::Value* given = value->find("secret");
  // An empty host token refuses every message, so an unset token never admits one. Every check
  // returns the same text, so the reply does not reveal which check failed.
  if (!given || !given->is_string() || token.empty()) return refused();
  // The lengths are compared first because sodium_memcmp compares a fixed count of bytes. That
  // comparison takes the same time wherever the bytes differ.
  if (given->as_string().size() != token.size() ||
      sodium_memcmp(given->as_string().data(), token.data(), token.size()) != 0) {
    return refused();
  }
  const json::Value* command = value->find("command");
  if (!command || !command->is_string()) return refused();
  Call call{command->as_string(), json::Value::object()};
  // An absent or null args becomes an empty object. Any other JSON value, including a non-object,
  // is kept as given.
  if (const json::Value* args = value->find("args"); args && !args->is_null()) call.args = *args;
  return call;
}

// json_value is inserted verbatim, so the caller must pass valid JSON text. For example, "3" gives
// {"value":3}.
std::string value_reply(std::string_view json_value) {
  return "{\"value\":" + std::string(json_value) + "}";
}

// The replace handler swaps invalid UTF-8 in the message for U+FFFD instead of throwing while
// dumping.
std::string error_reply(std::string_view message) {
  return nlohmann::json{{"error", std::string(message)}}.dump(-1, ' ', false,
                                                              nlohmann::json::error_handler_t::replace);
}

// The 32 bytes come from platform::random_bytes, which gives the run's token 256 bits of
// randomness.
std::string new_secret() {
  std::array<std::uint8_t, 32> bytes;
  platform::random_bytes(bytes);
  return to_hex(bytes);
}

}  // namespace ovisk::shell::bridge
