#pragma once

// Control messages on the sidecar's pipe: a 4-byte big-endian length (1 to 1 MiB, the payload
// only) followed by the UTF-8 JSON text of one object with a string "type". The host writes its
// messages compact, with each object's keys in ascending byte order.

#include <cstddef>
#include <optional>
#include <string>

#include "ovisk/base/error.h"
#include "ovisk/base/json.h"
#include "ovisk/platform/control_pipe.h"

namespace ovisk::host {

inline constexpr std::size_t kMaxControlMessageSize = 1'048'576;

// Compact JSON text with sorted keys. Fails on text that is not valid UTF-8.
Result<std::string> encode_control_json(const json::Value& value);

// Writes one frame. The caller holds the writer's lock so frames never interleave.
Result<void> write_control_message(platform::PipeConnection& pipe, const json::Value& value);

// Reads one frame: the message, or nullopt when the pipe ended cleanly before a whole length
// prefix had arrived.
Result<std::optional<json::Value>> read_control_message(platform::PipeConnection& pipe);

// Builds a message object from its members (any order; they are sorted when written).
json::Value control_message(std::string type, std::vector<json::Value::Member> members = {});

}  // namespace ovisk::host
