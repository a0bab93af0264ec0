#include "ovisk/base/text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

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

TEST(Text, Sha256GivesTheStandardDigestsWholeAndInPieces) {
  struct Case {
    const char* name;
    std::string input;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks once padded", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"a million times a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(sha256(c.input)), c.digest) << c.name;
    // Pieces on and off the 64-byte block boundaries; the stream is moved halfway through.
    for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{100003}}) {
      if (piece == 1 && c.input.size() > 1000) continue;
      Sha256Stream stream;
      std::size_t at = 0;
      for (; at < c.input.size() / 2; at += piece) stream.update(std::string_view(c.input).substr(at, piece));
      Sha256Stream moved = std::move(stream);
      for (; at < c.input.size(); at += piece) moved.update(std::string_view(c.input).substr(at, piece));
      EXPECT_EQ(to_hex(moved.finish()), c.digest) << c.name << " in pieces of " << piece;
    }
  }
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
