/*
 * Reads JSON into an order-keeping Value tree and reads typed record fields out of it.
 * parse_strict drives nlohmann's SAX parser with a Builder, which keeps a stack of pointers to the
 * containers still open, hangs each new scalar or container on the top one, and keeps only the
 * first error. RecordFields then lines up an object's members or an array's items with a list of
 * field names. The read_* functions check each value's kind and range, and their errors name the
 * value through describe.
 */
#include "ovisk/base/json.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace ovisk::json {

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}
Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::kUnsigned;
  v.unsigned_ = u;
  return v;
}
Value Value::negative_integer(std::int64_t i) {
  Value v;
  v.kind_ = Kind::kNegative;
  v.negative_ = i;
  return v;
}
Value Value::floating(double d, std::string text) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.double_ = d;
  v.text_ = std::move(text);
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

// Integers are converted on demand; a float returns the double the lexer computed, without reading
// its text again.
double Value::as_double() const {
  switch (kind_) {
    case Kind::kUnsigned: return static_cast<double>(unsigned_);
    case Kind::kNegative: return static_cast<double>(negative_);
    default: return double_;
  }
}

std::string Value::number_text() const {
  switch (kind_) {
    case Kind::kUnsigned: return std::to_string(unsigned_);
    // "-0" has its sign: it is not an unsigned integer, and reads back as what it was.
    case Kind::kNegative: return negative_ == 0 ? "-0" : std::to_string(negative_);
    case Kind::kFloat: return text_;
    // Booleans, strings and containers have no number text, so they give an empty string.
    default: return {};
  }
}

// A linear scan in member order, so when a key is given twice only its first value is found here.
const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kNull: return true;
    case Kind::kBool: return bool_ == o.bool_;
    case Kind::kUnsigned: return unsigned_ == o.unsigned_;
    case Kind::kNegative: return negative_ == o.negative_;
    // Floats compare by value, not by their text: 1.0 and 1.00 are equal, while 1 (kUnsigned) and
    // 1.0 (kFloat) already differ by kind.
    case Kind::kFloat: return double_ == o.double_;
    case Kind::kString: return text_ == o.text_;
    case Kind::kArray: return items_ == o.items_;
    case Kind::kObject: return members_ == o.members_;
  }
  return false;
}

nlohmann::ordered_json Value::to_nlohmann() const {
  switch (kind_) {
    case Kind::kNull: return nullptr;
    case Kind::kBool: return bool_;
    case Kind::kUnsigned: return unsigned_;
    case Kind::kNegative: return negative_;
    case Kind::kFloat: return double_;
    case Kind::kString: return text_;
    case Kind::kArray: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : items_) out.push_back(item.to_nlohmann());
      return out;
    }
    case Kind::kObject: {
      auto out = nlohmann::ordered_json::object();
      // ordered_json's operator[] reuses an existing key, so a repeated key keeps the position of
      // its first occurrence while taking the later value.
      for (const auto& [k, v] : members_) out[k] = v.to_nlohmann();
      return out;
    }
  }
  return nullptr;
}

namespace {

// SAX handler for nlohmann::json::sax_parse; a callback that returns false stops the parse. Values
// are built in place: stack_ points at the containers still open, innermost last. Every pointer
// stays valid because a parent's vector gets no new element while one of its children is open.
class Builder {
 public:
  using json = nlohmann::json;
  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return add(Value::null()); }
  bool boolean(bool b) { return add(Value::boolean(b)); }
  bool number_integer(json::number_integer_t i) {
    // The lexer hands out only negative values (and -0) here.
    return add(Value::negative_integer(i));
  }
  bool number_unsigned(json::number_unsigned_t u) { return add(Value::unsigned_integer(u)); }
  bool number_float(json::number_float_t d, const json::string_t& text) {
    return add(Value::floating(d, text));
  }
  bool string(json::string_t& s) { return add(Value::string(std::move(s))); }
  // JSON text yields no binary values; refusing one stops the parse.
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value::object()); }
  // The key is held until the member's value arrives through add or open, which pair it with that
  // value and then clear it.
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  // Only the first error is kept. A parse error after a complete value (done_ set) means input
  // follows the value, which the strict parse reports.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) {
      if (done_) {
        error_ = Error("trailing characters");
      } else {
        std::string what = ex.what();
        // Drop nlohmann's "[json.exception.parse_error.101] " tag.
        if (auto pos = what.find("] "); pos != std::string::npos && what.starts_with("[json.")) {
          what.erase(0, pos + 2);
        }
        error_ = Error(std::move(what));
      }
    }
    return false;
  }

  // Called once after sax_parse returns. A recorded error wins; otherwise the parse must have
  // succeeded and completed its root value.
  Result<Value> finish(bool ok) {
    if (error_) return fail(std::move(*error_));
    if (!ok || !done_) return fail("EOF while parsing a value");
    return std::move(root_);
  }

 private:
  // With nothing open, the scalar is the whole document; inside an object it takes the pending
  // key, and inside an array it is appended.
  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Value& top = *stack_.back();
    if (top.is_object()) {
      top.members().emplace_back(std::move(key_), std::move(v));
      key_.clear();
    } else {
      top.items().push_back(std::move(v));
    }
    return true;
  }
  // The depth is the number of open containers: with max_depth 2, [[1]] parses but [[[1]]] fails
  // on its third '['. A max_depth of 0 still allows a scalar document.
  bool open(Value container) {
    if (stack_.size() >= max_depth_) {
      error_ = Error("recursion limit exceeded");
      return false;
    }
    Value* slot;
    if (stack_.empty()) {
      root_ = std::move(container);
      slot = &root_;
    } else {
      Value& top = *stack_.back();
      if (top.is_object()) {
        top.members().emplace_back(std::move(key_), std::move(container));
        key_.clear();
        slot = &top.members().back().second;
      } else {
        top.items().push_back(std::move(container));
        slot = &top.items().back();
      }
    }
    stack_.push_back(slot);
    return true;
  }
  // Closing the outermost container completes the document, so any later input becomes "trailing
  // characters".
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  std::size_t max_depth_;
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  bool done_ = false;
  std::optional<Error> error_;
};

}  // namespace

// A compact dump (indent -1) without ASCII escaping, so non-ASCII characters stay raw UTF-8 and
// only the characters JSON requires are escaped.
std::string quote(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Value> parse_strict(std::string_view text, std::size_t max_depth) {
  // nlohmann skips a UTF-8 byte-order mark; JSON allows only white space before the value.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  Builder builder(max_depth);
  // strict=true makes the parser demand the end of input after the value; the last argument leaves
  // comments refused.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true, false);
  return builder.finish(ok);
}

// For example, the string a gives `string "a"`, the integer -0 gives `integer `-0``, and any array
// gives `sequence`.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case Value::Kind::kUnsigned:
    case Value::Kind::kNegative: return "integer `" + v.number_text() + "`";
    case Value::Kind::kFloat: return "floating point `" + v.number_text() + "`";
    case Value::Kind::kString: return "string " + quote(v.as_string());
    case Value::Kind::kArray: return "sequence";
    case Value::Kind::kObject: return "map";
  }
  return "value";
}

Error invalid_type(const Value& v, std::string_view expected) {
  return Error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Error invalid_value(const Value& v, std::string_view expected) {
  return Error("invalid value: " + describe(v) + ", expected " + std::string(expected));
}

// values_ keeps pointers into `v` and fields_ a view of `fields`, so both must outlive the result.
// Example: with fields {"id", "name"}, the object {"name": 1, "id": 2, "x": 3} sets values_[0] to
// 2 and values_[1] to 1, and "x" is skipped.
Result<RecordFields> RecordFields::read(const Value& v, std::string_view record_name,
                                        std::span<const std::string_view> fields,
                                        std::size_t min_array_len) {
  RecordFields out;
  out.fields_ = fields;
  out.values_.assign(fields.size(), nullptr);
  std::string expected = "struct " + std::string(record_name);
  if (v.is_object()) {
    for (const auto& [key, value] : v.members()) {
      auto it = std::find(fields.begin(), fields.end(), key);
      if (it == fields.end()) continue;
      auto index = static_cast<std::size_t>(it - fields.begin());
      if (out.values_[index]) return fail("duplicate field `" + key + "`");
      out.values_[index] = &value;
    }
    return out;
  }
  if (v.is_array()) {
    const auto& items = v.items();
    // An array must hold from min_array_len up to fields.size() items. Fields beyond its length
    // stay absent: [7] for {"id", "name"} with min_array_len 1 sets only "id".
    if (items.size() < min_array_len) {
      return fail("invalid length " + std::to_string(items.size()) + ", expected " + expected +
                  " with " + std::to_string(min_array_len) +
                  (min_array_len == 1 ? " element" : " elements"));
    }
    if (items.size() > fields.size()) return fail("trailing characters");
    for (std::size_t i = 0; i < items.size(); ++i) out.values_[i] = &items[i];
    return out;
  }
  return fail(invalid_type(v, expected));
}

// Reports the first absent index in the order that `required` lists them; each index must be below
// the field count.
Result<void> RecordFields::require(std::span<const std::size_t> required) const {
  for (std::size_t index : required) {
    if (!values_[index]) return fail("missing field `" + std::string(fields_[index]) + "`");
  }
  return {};
}

Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.as_string();
}

Result<bool> read_bool(const Value& v) {
  if (v.kind() != Value::Kind::kBool) return fail(invalid_type(v, "a boolean"));
  return v.as_bool();
}

// The kinds split the errors. A negative integer is the right type but an invalid value, as is 300
// with max 255 for "u8". A float or any non-number is an invalid type.
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view type_name) {
  switch (v.kind()) {
    case Value::Kind::kUnsigned:
      if (v.as_unsigned() > max) return fail(invalid_value(v, type_name));
      return v.as_unsigned();
    case Value::Kind::kNegative: return fail(invalid_value(v, type_name));
    default: return fail(invalid_type(v, type_name));
  }
}

// `max` is checked only against unsigned values, through a cast to uint64, and `min` only against
// negative ones; floats are invalid types.
Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                 std::string_view type_name) {
  if (v.kind() == Value::Kind::kUnsigned) {
    if (v.as_unsigned() > static_cast<std::uint64_t>(max)) return fail(invalid_value(v, type_name));
    return static_cast<std::int64_t>(v.as_unsigned());
  }
  if (v.kind() == Value::Kind::kNegative) {
    if (v.as_negative() < min) return fail(invalid_value(v, type_name));
    return v.as_negative();
  }
  return fail(invalid_type(v, type_name));
}

// Integers are accepted too and converted by as_double, so integers above 2^53 may round.
Result<double> read_f64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kUnsigned:
    case Value::Kind::kNegative:
    case Value::Kind::kFloat: return v.as_double();
    default: return fail(invalid_type(v, "f64"));
  }
}

// An integer too large for 64 bits reaches the Builder as a float whose text is its digits, so
// floats are accepted here and their text is checked. "1.5" or "1e3" is an invalid type; plain
// digits are read into 128 bits.
Result<unsigned __int128> read_u128(const Value& v) {
  if (v.kind() == Value::Kind::kNegative) return fail(invalid_value(v, "u128"));
  if (v.kind() != Value::Kind::kUnsigned && v.kind() != Value::Kind::kFloat) {
    return fail(invalid_type(v, "u128"));
  }
  const std::string text = v.number_text();
  bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                             [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || (text.size() > 1 && text[0] == '0')) return fail(invalid_type(v, "u128"));
  unsigned __int128 value = 0;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  for (char c : text) {
    unsigned digit = static_cast<unsigned>(c - '0');
    // Overflow guard: value * 10 + digit exceeds kMax exactly when value > (kMax - digit) / 10, so
    // any 40-digit number fails here as an invalid value.
    if (value > (kMax - digit) / 10) return fail(invalid_value(v, "u128"));
    value = value * 10 + digit;
  }
  return value;
}

// Returns the matched index into `names`. The error lists every name: {"a", "b"} with input "c"
// gives "unknown variant `c`, expected one of `a`, `b`", and a single name drops "one of ".
Result<std::size_t> read_variant(const Value& v, std::span<const std::string_view> names,
                                 std::string_view enum_name) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.as_string();
  } else if (v.is_object() && v.members().size() == 1 && v.members()[0].second.is_null()) {
    name = &v.members()[0].first;
  } else {
    return fail(invalid_type(v, "enum " + std::string(enum_name)));
  }
  auto it = std::find(names.begin(), names.end(), *name);
  if (it != names.end()) return static_cast<std::size_t>(it - names.begin());
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i == 0) {
      expected = names.size() == 1 ? "" : "one of ";
    } else {
      expected += ", ";
    }
    expected += "`" + std::string(names[i]) + "`";
  }
  return fail("unknown variant `" + *name + "`, expected " + expected);
}

// Zero needs its own case because the loop below never runs for it. Otherwise digits are prepended
// lowest first, so 120 builds "0", then "20", then "120".
std::string u128_to_string(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return out;
}

}  // namespace ovisk::json
