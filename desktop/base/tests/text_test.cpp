#include "ovisk/base/text.h"

#include <gtest/gtest.h>

#include <set>

namespace ovisk {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  de \t\r\n", "de"},
      {"\u00A0\u3000ja\u2029\u0085", "ja"},
      {"\u200Bzh\u200B", "\u200Bzh\u200B"},  // zero-width space is not White_Space
      {"  ", ""},
      {"a b", "a b"},
      {"\xff x ", "\xff x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Text, ValidatesUtf8) {
  EXPECT_TRUE(is_valid_utf8("h\u00e9llo \U0001F600"));
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  EXPECT_EQ(to_valid_utf8("a\xffz"), "a\uFFFDz");
  EXPECT_EQ(to_valid_utf8("a\xed\xa0\x80z"), "a\uFFFDz");
}

TEST(Text, FormatsVersion4Uuids) {
  UuidBytes bytes;
  bytes.fill(0xff);
  EXPECT_EQ(format_uuid_v4(bytes), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  bytes.fill(0);
  std::string zero = format_uuid_v4(bytes);
  EXPECT_EQ(zero, "00000000-0000-4000-8000-000000000000");
  EXPECT_TRUE(is_uuid_text(zero));
  EXPECT_FALSE(is_uuid_text("00000000-0000-4000-8000-00000000000"));
  EXPECT_FALSE(is_uuid_text("00000000x0000-4000-8000-000000000000"));
}

TEST(Text, Sha256MatchesKnownDigest) {
  EXPECT_EQ(to_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ascii_lower("Com.Example-\u00C4"), "com.example-\u00C4");
}

TEST(Text, Sha256StreamEqualsOneShotDigest) {
  std::string input(200000, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + i / 251);
  Sha256Stream stream;
  // Uneven pieces cross the 64-byte block boundaries.
  for (std::size_t at = 0, step = 1; at < input.size(); at += step, step = step * 3 % 70001 + 1) {
    stream.update(std::string_view(input).substr(at, step));
  }
  EXPECT_EQ(to_hex(stream.finish()), to_hex(sha256(input)));
  EXPECT_EQ(to_hex(Sha256Stream().finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace ovisk
