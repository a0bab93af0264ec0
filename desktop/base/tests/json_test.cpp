#include "ovisk/base/json.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace ovisk::json {
namespace {

TEST(JsonParse, KeepsNumberKindsAndText) {
  auto v = parse_strict(
      R"({"a": 5, "b": 5.0, "c": -3, "d": 1e2, "e": 340282366920938463463374607431768211455, "f": -0})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->find("a")->kind(), Value::Kind::kUnsigned);
  EXPECT_EQ(v->find("b")->kind(), Value::Kind::kFloat);
  EXPECT_EQ(v->find("b")->number_text(), "5.0");
  EXPECT_EQ(v->find("c")->kind(), Value::Kind::kNegative);
  EXPECT_EQ(v->find("d")->number_text(), "1e2");
  EXPECT_EQ(v->find("e")->number_text(), "340282366920938463463374607431768211455");
  EXPECT_EQ(v->find("f")->kind(), Value::Kind::kNegative);
  EXPECT_EQ(v->find("f")->number_text(), "-0");
  // 5 and 5.0 are different JSON values.
  EXPECT_FALSE(*v->find("a") == *v->find("b"));
}

TEST(JsonParse, KeepsDuplicateMembersInOrder) {
  auto v = parse_strict(R"({"k": 1, "k": 2})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members().size(), 2u);
  EXPECT_EQ(v->members()[1].second.as_unsigned(), 2u);
}

TEST(JsonParse, RejectsWhatIsNotExactlyOneValue) {
  struct Case {
    std::string text;
    std::string error;  // expected substring
  };
  const Case cases[] = {
      {"", "unexpected end of input"},
      {" \t\r\n", "unexpected end of input"},
      {"{} {}", "trailing characters"},
      {"[1] x", "trailing characters"},
      {"{\"a\":1,}", "syntax error"},
      {"\"\xff\"", "syntax error"},
      {"// c\n{}", "syntax error"},
      {"\xEF\xBB\xBF{}", "expected value"},  // a byte-order mark is not white space
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_NE(v.error().message().find(c.error), std::string::npos)
        << c.text << " -> " << v.error().message();
  }
  EXPECT_TRUE(parse_strict(" \r\n\t{}\n\n "));
}

TEST(JsonParse, BoundsNesting) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto v = parse_strict(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "recursion limit exceeded");
  EXPECT_TRUE(parse_strict(std::string(100, '[') + std::string(100, ']')));
}

constexpr std::array<std::string_view, 3> kFields{"first", "second", "third"};

TEST(RecordFields, ReadsObjectAndArrayForms) {
  struct Case {
    std::string text;
    std::size_t min_array;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {R"({"second": 2, "other": [1, {"x": 1}], "other": 3})", 0, ""},
      {R"({"second": 2, "second": 3})", 0, "duplicate field `second`"},
      {R"([1, 2])", 2, ""},
      {R"([1])", 2, "invalid length 1, expected struct Rec with 2 elements"},
      {R"([1, 2, 3, 4])", 0, "trailing characters"},
      {R"("text")", 0, "invalid type: string \"text\", expected struct Rec"},
      {R"(null)", 0, "invalid type: null, expected struct Rec"},
      {R"(7)", 0, "invalid type: integer `7`, expected struct Rec"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = RecordFields::read(*v, "Rec", kFields, c.min_array);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->get(1)->as_unsigned(), 2u) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(RecordFields, NamesFirstMissingRequiredField) {
  auto v = parse_strict(R"({"second": 1})");
  auto r = RecordFields::read(*v, "Rec", kFields, 0);
  ASSERT_TRUE(r);
  const std::size_t required[] = {0, 2};
  auto missing = r->require(required);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `first`");
}

TEST(TypedReaders, CheckTypesAndRanges) {
  auto read = [](std::string text) { return *parse_strict(text); };
  EXPECT_EQ(*read_unsigned(read("4294967295"), 0xFFFFFFFFu, "u32"), 4294967295u);
  EXPECT_EQ(read_unsigned(read("4294967296"), 0xFFFFFFFFu, "u32").error().message(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_unsigned(read("-1"), 0xFFFFFFFFu, "u32").error().message(),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_unsigned(read("5.0"), 0xFFFFFFFFu, "u32").error().message(),
            "invalid type: floating point `5.0`, expected u32");
  EXPECT_FALSE(read_unsigned(read("1e3"), 0xFFFFFFFFu, "u32"));
  EXPECT_EQ(*read_signed(read("-2147483648"), INT32_MIN, INT32_MAX, "i32"), INT32_MIN);
  EXPECT_FALSE(read_signed(read("2147483648"), INT32_MIN, INT32_MAX, "i32"));
  EXPECT_EQ(*read_f64(read("780")), 780.0);
  EXPECT_FALSE(read_bool(read("null")));
  EXPECT_FALSE(read_string(read("1")));
}

TEST(TypedReaders, ReadsU128FromPlainDigitsOnly) {
  auto read = [](std::string text) { return read_u128(*parse_strict(text)); };
  auto max = read("340282366920938463463374607431768211455");
  ASSERT_TRUE(max);
  EXPECT_EQ(u128_to_string(*max), "340282366920938463463374607431768211455");
  EXPECT_EQ(u128_to_string(*read("1765000000000")), "1765000000000");
  for (const char* bad : {"340282366920938463463374607431768211456", "1e3", "1.0", "-1", "\"5\""}) {
    EXPECT_FALSE(read(bad)) << bad;
  }
}

TEST(TypedReaders, ReadsUnitVariants) {
  constexpr std::array<std::string_view, 2> kNames{"deterministic", "os_fallback"};
  auto read = [&](std::string text) { return read_variant(*parse_strict(text), kNames, "Source"); };
  EXPECT_EQ(*read(R"("os_fallback")"), 1u);
  EXPECT_EQ(*read(R"({"deterministic": null})"), 0u);
  EXPECT_EQ(read(R"("Deterministic")").error().message(),
            "unknown variant `Deterministic`, expected one of `deterministic`, `os_fallback`");
  EXPECT_FALSE(read(R"({"deterministic": 1})"));
  EXPECT_FALSE(read(R"({"deterministic": null, "os_fallback": null})"));
}

}  // namespace
}  // namespace ovisk::json
