// The strict JSON reader: it answers every input; what it accepts, nlohmann's own reader accepts
// too, and it reads back unchanged from its plain written form.

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "ovisk/base/json.h"

namespace {

using ovisk::fuzz::require;
using ovisk::json::Value;

// Members in their order (a repeated key kept), numbers as read, strings quoted.
void write(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; return;
    case Value::Kind::kBool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::kUnsigned:
    case Value::Kind::kNegative:
    case Value::Kind::kFloat: out += v.number_text(); return;
    case Value::Kind::kString: out += ovisk::json::quote(v.as_string()); return;
    case Value::Kind::kArray:
      out += '[';
      for (std::size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ',';
        write(out, v.items()[i]);
      }
      out += ']';
      return;
    case Value::Kind::kObject:
      out += '{';
      for (std::size_t i = 0; i < v.members().size(); ++i) {
        if (i) out += ',';
        out += ovisk::json::quote(v.members()[i].first);
        out += ':';
        write(out, v.members()[i].second);
      }
      out += '}';
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = ovisk::fuzz::as_text(data, size);
  auto value = ovisk::json::parse_strict(text);
  // A leading byte-order mark is not JSON white space; nlohmann skips it.
  const bool nlohmann_accepts = !text.starts_with("\xEF\xBB\xBF") && nlohmann::json::accept(text);
  if (!value) {
    require(!value.error().message().empty(), "a refusal names its cause");
    // Only the nesting bound refuses a document that is JSON.
    require(!nlohmann_accepts || value.error().message() == "recursion limit exceeded",
            "the reader refuses only what is not JSON or nests too deep", value.error().chain());
    return 0;
  }
  require(nlohmann_accepts, "what the reader accepts is JSON");
  (void)ovisk::json::describe(*value);

  std::string written;
  write(written, *value);
  auto again = ovisk::json::parse_strict(written);
  require(again.has_value(), "the written form reads back",
          again ? std::string_view() : std::string_view(again.error().chain()));
  require(*again == *value, "the written form reads back equal", written);
  std::string rewritten;
  write(rewritten, *again);
  require(rewritten == written, "the written form is stable", written);
  return 0;
}
