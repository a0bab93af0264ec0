#pragma once

// Strict JSON reading for records kept in files and messages: one value with only JSON white
// space around it, objects kept with every member in order (so a key given twice can be told),
// numbers kept with their kind and text, and bounded nesting.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovisk/base/error.h"

namespace ovisk::json {

inline constexpr std::size_t kDefaultMaxDepth = 128;

class Value {
 public:
  enum class Kind { kNull, kBool, kUnsigned, kNegative, kFloat, kString, kArray, kObject };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value unsigned_integer(std::uint64_t u);
  static Value negative_integer(std::int64_t i);
  static Value floating(double d, std::string text);
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_string() const { return kind_ == Kind::kString; }

  bool as_bool() const { return bool_; }
  std::uint64_t as_unsigned() const { return unsigned_; }
  std::int64_t as_negative() const { return negative_; }
  double as_double() const;
  const std::string& as_string() const { return text_; }  // string content
  // The number as written: digits for integers, the source text for other numbers.
  std::string number_text() const;
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // First member of that name, or nullptr.
  const Value* find(std::string_view key) const;

  // Equality as JSON values: 5 and 5.0 differ; object members compare in order.
  bool operator==(const Value& other) const;

  // Converts to nlohmann's form (members in their order; a later duplicate wins).
  nlohmann::ordered_json to_nlohmann() const;

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::uint64_t unsigned_ = 0;
  std::int64_t negative_ = 0;
  double double_ = 0;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Parses exactly one JSON value. Errors: the parser's message, "trailing characters",
// "recursion limit exceeded".
Result<Value> parse_strict(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// The text as a JSON string, with the usual escapes; anything that is not valid UTF-8 becomes
// U+FFFD.
std::string quote(std::string_view text);

// Describes a value the way the reader's errors name it: `string "x"`, `integer `5``, `map`...
std::string describe(const Value& v);

Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);

// Reads a record of `fields` (in declaration order) from its object form or its array form.
// In the object form unknown keys are skipped and a known key given twice is an error; in the
// array form the values stand in field order, at least `min_array_len` of them.
class RecordFields {
 public:
  static Result<RecordFields> read(const Value& v, std::string_view record_name,
                                   std::span<const std::string_view> fields,
                                   std::size_t min_array_len);

  // The field's value, or nullptr when it is absent.
  const Value* get(std::size_t index) const { return values_[index]; }
  // Absent fields are an error "missing field `{}`", named by the first in field order.
  Result<void> require(std::span<const std::size_t> required) const;

 private:
  std::span<const std::string_view> fields_;
  std::vector<const Value*> values_;
};

// Typed field readers with the reader's error texts.
Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
// An integer without sign, fraction or exponent, at most `max`; `type_name` such as "u32".
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view type_name);
Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                 std::string_view type_name);
Result<double> read_f64(const Value& v);
// Plain decimal digits, no leading zero before another digit, at most 2^128 - 1.
Result<unsigned __int128> read_u128(const Value& v);
// A unit variant: one of `names` as a string, or an object whose only key is one of them with
// null as its value.
Result<std::size_t> read_variant(const Value& v, std::span<const std::string_view> names,
                                 std::string_view enum_name);

std::string u128_to_string(unsigned __int128 value);

}  // namespace ovisk::json
