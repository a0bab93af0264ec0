/*
 * Turns json::Value trees into the compact, key-sorted text of the control protocol and moves them
 * over a pipe as length-prefixed frames. append_json builds the text recursively, and write_all
 * and read_exact loop over partial pipe transfers. The public functions add the 4-byte big-endian
 * size header on write. On read they check that header, the JSON, and the string "type" member. A
 * frame goes out as two writes, header then payload, so keeping frames whole depends on the
 * caller's lock.
 */
#include "sidecar/control_message.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace ovisk::host {

namespace {

Result<void> append_json(std::string& out, const json::Value& v) {
  using Kind = json::Value::Kind;
  auto append_string = [&out](const std::string& s) -> Result<void> {
    try {
      out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
      return fail("control message text is not valid UTF-8");
    }
    return {};
  };
  switch (v.kind()) {
    case Kind::kNull: out += "null"; return {};
    case Kind::kBool: out += v.as_bool() ? "true" : "false"; return {};
    case Kind::kUnsigned:
    // Integers are written from their kept number text, not re-formatted.
    case Kind::kNegative: out += v.number_text(); return {};
    case Kind::kFloat: {
      std::string text = v.number_text();
      // A float with no kept text falls back to nlohmann's formatting of the double.
      out += text.empty() ? nlohmann::json(v.as_double()).dump() : text;
      return {};
    }
    case Kind::kString: return append_string(v.as_string());
    case Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ',';
        first = false;
        OVISK_TRY(append_json(out, item));
      }
      out += ']';
      return {};
    }
    case Kind::kObject: {
      // Pointers are sorted so members are not copied; stable_sort keeps duplicate keys in their
      // original order.
      std::vector<const json::Value::Member*> members;
      for (const auto& m : v.members()) members.push_back(&m);
      // std::string compares its bytes as unsigned char: UTF-8 byte order.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const auto* m : members) {
        if (!first) out += ',';
        first = false;
        OVISK_TRY(append_string(m->first));
        out += ':';
        OVISK_TRY(append_json(out, m->second));
      }
      out += '}';
      return {};
    }
  }
  return {};
}

Result<void> write_all(platform::PipeConnection& pipe, std::span<const char> bytes) {
  while (!bytes.empty()) {
    OVISK_TRY_ASSIGN(std::size_t n, pipe.write_some(bytes));
    // Without this, a zero-byte write would loop forever on the same span.
    if (n == 0) return fail("the pipe took no byte of the write");
    bytes = bytes.subspan(n);
  }
  return {};
}

// Fills the buffer. False when the pipe ended first (after any number of bytes).
Result<bool> read_exact(platform::PipeConnection& pipe, std::span<char> buffer) {
  while (!buffer.empty()) {
    OVISK_TRY_ASSIGN(std::size_t n, pipe.read_nonblocking(buffer));
    if (n == 0) return false;
    buffer = buffer.subspan(n);
  }
  return true;
}

}  // namespace

Result<std::string> encode_control_json(const json::Value& value) {
  std::string out;
  OVISK_TRY(append_json(out, value));
  return out;
}

json::Value control_message(std::string type, std::vector<json::Value::Member> members) {
  members.emplace_back("type", json::Value::string(std::move(type)));
  return json::Value::object(std::move(members));
}

Result<void> write_control_message(platform::PipeConnection& pipe, const json::Value& value) {
  OVISK_TRY_ASSIGN(std::string payload, encode_control_json(value));
  // The limit counts payload bytes only, the same test read_control_message applies, so a frame
  // written here passes that reader's check.
  if (payload.empty() || payload.size() > kMaxControlMessageSize) {
    return fail("invalid Desktop control message size");
  }
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Big-endian: a 300-byte payload gives the header bytes 00 00 01 2C.
  const std::array<char, 4> header{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                   static_cast<char>(n >> 8), static_cast<char>(n)};
  OVISK_TRY(with_context(write_all(pipe, header), "write Desktop control header"));
  OVISK_TRY(with_context(write_all(pipe, payload), "write Desktop control payload"));
  return {};
}

Result<std::optional<json::Value>> read_control_message(platform::PipeConnection& pipe) {
  std::array<char, 4> header{};
  auto got_header = read_exact(pipe, header);
  if (!got_header) return fail(std::move(got_header.error()).context("read Desktop control header"));
  // read_exact also returns false after a few header bytes, so a pipe that ends inside the prefix
  // is reported as nullopt, not as an error.
  if (!*got_header) return std::optional<json::Value>();

  std::uint32_t n = 0;
  for (char c : header) n = (n << 8) | static_cast<std::uint8_t>(c);
  if (n == 0 || n > kMaxControlMessageSize) return fail("invalid Desktop control message size");

  std::string payload(n, '\0');
  auto got_payload = read_exact(pipe, payload);
  if (!got_payload || !*got_payload) {
    // Unlike at the header, an early end here is an error: the prefix promised n bytes, so the
    // message was cut.
    Error cause = got_payload ? Error("the pipe ended inside a message") : std::move(got_payload.error());
    return fail(std::move(cause).context("read Desktop control payload"));
  }

  // Nesting is bounded by the reader: a message cannot exhaust the stack.
  auto value = json::parse_strict(payload);
  if (!value) return fail(std::move(value.error()).context("parse Desktop control JSON"));
  // Only an object with a string type passes; the value is returned whole, with every other member
  // left for the caller to check.
  const json::Value* type = value->is_object() ? value->find("type") : nullptr;
  if (!type || !type->is_string()) return fail("Desktop control message must have a string type");
  return std::optional<json::Value>(std::move(*value));
}

}  // namespace ovisk::host
