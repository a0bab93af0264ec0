/*
 * Checks framed control-message I/O over an in-process pipe pair. write_control_message writes
 * compact JSON with keys in byte order, and it refuses an oversized message before writing
 * anything. read_control_message gives a message, an empty result at a clean end of stream, or an
 * error naming the first failed stage. Frames are built with the testing::frame and frame_header
 * helpers, and writers run on their own thread where a read would otherwise wait on them.
 */
#include "sidecar/control_message.h"

#include <gtest/gtest.h>

#include "pipe_pair.h"

namespace ovisk::host {
namespace {

using testing::frame;
using testing::frame_header;
using testing::make_pipe_pair;
using testing::write_bytes;

json::Value parse(std::string_view text) { return *json::parse_strict(text); }

TEST(ControlMessageTest, WritesCompactJsonWithKeysInByteOrder) {
  // The input mixes key order, an escaped and a raw é, an escaped quote, a nested null and the
  // number 2.50.
  const json::Value message = parse(
      R"({"type":"shutdown","force":true,"z":{"b":[1,-2,2.50],"a":null},"Z":"\u00e9\"","é":0})");
  auto pair = make_pipe_pair();
  ASSERT_TRUE(write_control_message(pair.host, message));
  EXPECT_EQ(testing::read_frame(pair.peer),
            "{\"Z\":\"\xC3\xA9\\\"\",\"force\":true,\"type\":\"shutdown\",\"z\":{\"a\":null,\"b\":[1,-2,2.50]},"
            "\"\xC3\xA9\":0}");
}

TEST(ControlMessageTest, RefusesMessagesAboveTheLimitWithoutWriting) {
  auto pair = make_pipe_pair();
  // {"p":"...","type":"x"} is 19 bytes besides the padding.
  const std::string at_limit(kMaxControlMessageSize - 19, 'a');
  const json::Value fits = control_message("x", {{"p", json::Value::string(at_limit)}});
  // A message of exactly kMaxControlMessageSize bytes still fits, so the limit is inclusive.
  ASSERT_EQ(encode_control_json(fits)->size(), kMaxControlMessageSize);
  const json::Value too_big = control_message("x", {{"p", json::Value::string(at_limit + "a")}});
  auto r = write_control_message(pair.host, too_big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid Desktop control message size");
  // The peer's next frame is the one written after the refusal, which shows the oversized message
  // put no bytes on the pipe.
  ASSERT_TRUE(write_control_message(pair.host, control_message("next")));
  EXPECT_EQ(testing::read_frame(pair.peer), R"({"type":"next"})");
}

TEST(ControlMessageTest, ReadsFramesAndStopsAtTheFirstBadOne) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string outcome;  // "message", "end", or the error's outermost text
  };
  // {"type":"big","p":""} is 21 bytes, so the padding brings the payload to exactly the limit.
  const std::string big = R"({"type":"big","p":")" + std::string(kMaxControlMessageSize - 21, 'x') + R"("})";
  ASSERT_EQ(big.size(), kMaxControlMessageSize);
  // A partial length prefix counts as the end of the stream, the same as an empty stream, not as
  // an error. A zero or oversized length fails on the header alone. A short payload fails while
  // reading it. Two values, non-JSON and 5000 nested arrays fail in parsing. A non-object, a
  // numeric type or a missing type fail the type check.
  const std::vector<Case> cases = {
      {"message with white space", frame(" \n{\"type\":\"ready\",\"extra\":[1]} \t"), "message"},
      {"largest payload", frame(big), "message"},
      {"empty stream", "", "end"},
      {"stream ends inside the prefix", std::string("\0\0", 2), "end"},
      {"zero length", frame_header(0), "invalid Desktop control message size"},
      {"length above the limit", frame_header(kMaxControlMessageSize + 1) + "{}", "invalid Desktop control message size"},
      {"stream ends inside the payload", frame_header(20) + "{\"type\"", "read Desktop control payload"},
      {"two values", frame(R"({"type":"a"}{"type":"b"})"), "parse Desktop control JSON"},
      {"not JSON", frame("{type:1}"), "parse Desktop control JSON"},
      {"array", frame("[1]"), "Desktop control message must have a string type"},
      {"number type", frame(R"({"type":7})"), "Desktop control message must have a string type"},
      {"no type", frame(R"({"kind":"ready"})"), "Desktop control message must have a string type"},
      {"deep nesting", frame(R"({"type":"x","n":)" + std::string(5000, '[') + std::string(5000, ']') + "}"),
       "parse Desktop control JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = make_pipe_pair();
    // The peer writes on its own thread and then closes, so a frame as large as the limit cannot
    // stall the read, and the close gives the end the "end" cases expect.
    std::thread writer([&] {
      write_bytes(pair.peer, c.bytes);
      pair.peer.close();
    });
    auto r = read_control_message(pair.host);
    writer.join();
    if (c.outcome == "message") {
      ASSERT_TRUE(r) << r.error().chain();
      ASSERT_TRUE(r->has_value());
      EXPECT_TRUE((*r)->find("type")->is_string());
    } else if (c.outcome == "end") {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.outcome) << r.error().chain();
    }
  }
}

TEST(ControlMessageTest, ReadsFramesThatFollowEachOther) {
  auto pair = make_pipe_pair();
  // Both frames go out before any read, so each read must take exactly one frame and leave the
  // next one whole.
  write_bytes(pair.peer, frame(R"({"type":"a"})") + frame(R"({"type":"b","n":5.0})"));
  auto a = read_control_message(pair.host);
  auto b = read_control_message(pair.host);
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->find("type")->as_string(), "a");
  EXPECT_EQ(*(*b)->find("n"), parse("5.0"));
  // 5.0 and 5 stay unequal: the parsed value keeps the number's form, not only its magnitude.
  EXPECT_FALSE(*(*b)->find("n") == parse("5"));
}

}  // namespace
}  // namespace ovisk::host
