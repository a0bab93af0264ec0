/*
 * Covers the host's control pipe: a reader thread over an in-process pipe, a SidecarProcess record
 * built on its ends, and request_control_response. The test plays the sidecar by writing frames on
 * peer_ and reading the host's requests from it. A request takes the first matching answer from
 * the pending queue or the channel and leaves others pending. Unread messages are bounded by
 * UnreadLimits, and the reader answers child-group requests itself. Any bad frame or end of stream
 * sets pipe_closed and wakes a waiting request with "control channel closed".
 */
#include "sidecar/control_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "pipe_pair.h"
#include "sidecar/control_message.h"
#include "sidecar/sidecar_process.h"

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;
using testing::frame;
using testing::frame_header;
using testing::write_bytes;

json::Value parse(std::string_view text) { return *json::parse_strict(text); }

// A running sidecar record over an in-process pipe; the test plays the sidecar on `peer`.
class ExchangeTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kGeneration = 7;
  void SetUp() override { start(); }
  // Can be called again to replace the pipe and the record with fresh ones under other limits. The
  // reader starter takes the host end together with a duplicate of it. The ASSERTs here only
  // return from start, so a later step would then use an empty record.
  void start(UnreadLimits limits = {}) {
    auto pair = testing::make_pipe_pair();
    peer_.emplace(std::move(pair.peer));
    auto reader = pair.host.duplicate();
    ASSERT_TRUE(reader);
    auto ends = start_control_pipe_reader(std::move(pair.host), std::move(*reader), kGeneration, limits);
    ASSERT_TRUE(ends);
    sidecar_ = std::make_unique<SidecarProcess>(std::move(*ends), kGeneration, ProcessGuard{}, 8766);
  }
  void send(std::string_view json_text) { write_bytes(*peer_, frame(json_text)); }
  // Returns once the reader has handed on everything sent before: it answers a child-group
  // request only after it.
  void sync() {
    // Id 1 is never registered, so the reader answers with an error. Only the arrival of some
    // reply frame matters here.
    send(R"({"type":"complete-child-group","registrationId":1,"sidecarGeneration":7,"pgid":1})");
    testing::read_frame(*peer_);
  }
  Result<json::Value> request(std::string_view json_text, std::string_view expected,
                              std::chrono::milliseconds timeout = kControlResponseTimeout) {
    return request_control_response(*sidecar_, parse(json_text), expected, timeout);
  }
  // On failure this gives "error: " and the chain, so a mismatch shows the whole cause.
  std::string type_of(const Result<json::Value>& r) {
    return r ? r->find("type")->as_string() : "error: " + r.error().chain();
  }

  std::optional<platform::PipeConnection> peer_;
  std::unique_ptr<SidecarProcess> sidecar_;
};

TEST(ControlResponseMatchTest, ComparesEchoedIdentifiersAsJsonValues) {
  struct Case {
    const char* request;
    const char* message;
    bool matches;
  };
  // Trace: a request without identifiers matches any answer of the expected type. A
  // sidecarGeneration or other identifier in the request must come back equal as JSON, so 4.0,
  // "4", a missing value and "A-B" against "a-b" all fail. Identifiers only in the answer are not
  // checked, and a non-string type never matches.
  const Case cases[] = {
      {R"({"type":"shutdown"})", R"({"type":"stopped","sidecarGeneration":3})", true},
      {R"({"type":"shutdown"})", R"({"type":"resumed"})", false},
      {R"({"type":"shutdown","sidecarGeneration":4})", R"({"type":"stopped","sidecarGeneration":4})", true},
      {R"({"type":"shutdown","sidecarGeneration":4})", R"({"type":"stopped","sidecarGeneration":3})", false},
      {R"({"type":"shutdown","sidecarGeneration":4})", R"({"type":"stopped","sidecarGeneration":4.0})", false},
      {R"({"type":"shutdown","sidecarGeneration":4})", R"({"type":"stopped","sidecarGeneration":"4"})", false},
      {R"({"type":"shutdown","sidecarGeneration":4})", R"({"type":"stopped"})", false},
      {R"({"type":"p","pickerOperationId":"a-b","sourceGeneration":2})",
       R"({"type":"q","sourceGeneration":2,"pickerOperationId":"a-b","x":1})", true},
      {R"({"type":"p","pickerOperationId":"a-b"})", R"({"type":"q","pickerOperationId":"A-B"})", false},
      {R"({"type":"p","sourceGeneration":2})", R"({"type":"q","sourceGeneration":2,"sidecarGeneration":9})", true},
      {R"({"type":"p"})", R"({"type":["q"]})", false},
  };
  for (const auto& c : cases) {
    // The expected type is chosen from the request text: "stopped" for shutdown, "q" for the rest.
    const std::string_view expected = std::string_view(c.request).find("shutdown") != std::string_view::npos ? "stopped" : "q";
    EXPECT_EQ(control_response_matches(parse(c.request), parse(c.message), expected), c.matches)
        << c.request << " / " << c.message;
  }
}

TEST_F(ExchangeTest, TakesTheFirstMatchingAnswerAndKeepsTheOthersForLaterRequests) {
  send(R"({"type":"default-project-set","pickerOperationId":"B","sidecarGeneration":7})");
  send(R"({"type":"default-project-set","pickerOperationId":"A","sidecarGeneration":7,"n":2})");
  // The answer for B arrives first but does not echo A, so it is set aside, and A takes the later
  // answer with n 2.
  auto a = request(R"({"type":"set-default-project","pickerOperationId":"A","sidecarGeneration":7})",
                   "default-project-set");
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(*a->find("n"), parse("2"));
  // The host wrote its request as one compact frame with sorted keys.
  EXPECT_EQ(testing::read_frame(*peer_), R"({"pickerOperationId":"A","sidecarGeneration":7,"type":"set-default-project"})");

  // B's answer is already pending, so this request is served within 100 ms with no new sidecar
  // message.
  auto b = request(R"({"type":"set-default-project","pickerOperationId":"B","sidecarGeneration":7})",
                   "default-project-set", 100ms);
  ASSERT_TRUE(b) << b.error().chain();
  EXPECT_EQ(b->find("pickerOperationId")->as_string(), "B");
}

TEST_F(ExchangeTest, LateAnswerOfATimedOutExchangeAnswersTheNextRequestWithoutIdentifiers) {
  auto first = request(R"({"type":"prepare-close","reason":"quit"})", "close-state", 100ms);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "wait for Desktop sidecar control response");
  EXPECT_EQ(first.error().chain(), "wait for Desktop sidecar control response: timed out waiting on channel");
  // close-state arrives only after the first request gave up. Neither it nor "close-status"
  // carries identifiers, so it matches the next request by type alone.
  send(R"({"type":"close-state","activeWorkCount":2})");
  auto second = request(R"({"type":"close-status"})", "close-state", 5s);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(*second->find("activeWorkCount"), parse("2"));
}

TEST_F(ExchangeTest, AnExpiredDeadlineTakesNoMoreMessages) {
  send(R"({"type":"noise"})");
  send(R"({"type":"noise"})");
  send(R"({"type":"resumed"})");
  // sync makes sure all three messages have reached the host before the request.
  sync();
  // A deadline already passed fails at once, without taking the "resumed" that is waiting.
  auto late = request(R"({"type":"resume"})", "resumed", 0ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().chain(), "wait for Desktop sidecar control response: timed out waiting on channel");
  // What was waiting is still there for the next request.
  EXPECT_EQ(type_of(request(R"({"type":"resume"})", "resumed")), "resumed");
}

// The sidecar never stops sending other messages: the request still ends at its deadline.
TEST_F(ExchangeTest, AStreamOfOtherMessagesDoesNotHoldOffTheDeadline) {
  // Limits of 2^40 keep the flood from ending the pipe, so only the deadline can end the request.
  start({.bytes = std::size_t{1} << 40, .count = std::size_t{1} << 40});
  std::atomic<bool> stop{false};
  std::atomic<bool> streaming{true};
  std::thread stream([&] {
    const std::string noise = frame(R"({"type":"noise","pad":")" + std::string(100, 'x') + "\"}");
    // The 30 s cap stops the stream even if the request never returns.
    const auto cap = std::chrono::steady_clock::now() + 30s;
    while (!stop && std::chrono::steady_clock::now() < cap) {
      auto n = peer_->write_some(noise);
      if (!n) break;
    }
    streaming = false;
  });
  auto r = request(R"({"type":"resume"})", "resumed", 300ms);
  // Read before stop is set: if the stream had already ended, by its cap or a failed write, the
  // request outlasted it.
  const bool still_streaming = streaming;
  stop = true;
  stream.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "wait for Desktop sidecar control response: timed out waiting on channel");
  EXPECT_TRUE(still_streaming) << "the request outlasted the stream";
}

// Messages nobody takes are bounded in number and in memory; past either bound the pipe counts
// as broken. The answer in transit counts too.
TEST_F(ExchangeTest, UnreadMessagesPastTheirLimitsEndThePipe) {
  const std::string small = R"({"type":"noise"})";
  const std::string large = R"({"type":"noise","pad":")" + std::string(30'000, 'x') + "\"}";
  std::string zeros = R"({"type":"noise","a":[0)";
  // About 40 KB of text that parses into 20001 values, the case where the parsed size, not the
  // text length, passes the byte limit.
  for (int i = 0; i < 20'000; ++i) zeros += ",0";
  zeros += "]}";
  struct Case {
    const char* name;
    UnreadLimits limits;
    std::vector<std::string> frames;  // sent before the answer
    bool ends;
  };
  // Trace: with a count limit of 4, three messages plus the answer reach 4 and the answer is
  // delivered, while four plus the answer make 5 and end the pipe. Three texts of about 30 KB pass
  // 64 KiB.
  const Case cases[] = {
      {"count reached with the answer", {.bytes = 1 << 20, .count = 4}, {small, small, small}, false},
      {"count passed by the answer", {.bytes = 1 << 20, .count = 4}, {small, small, small, small}, true},
      {"bytes passed by large texts", {.bytes = 64 << 10, .count = 100}, {large, large, large}, true},
      {"one payload that parses to more than its bytes", {.bytes = 256 << 10, .count = 100}, {zeros}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.limits);
    // The request waits on another thread, and reading its frame first shows it was written before
    // any extra message is sent.
    auto waiting = std::async(std::launch::async, [&] { return request(R"({"type":"shutdown"})", "stopped", 10s); });
    testing::read_frame(*peer_);
    for (const auto& payload : c.frames) write_bytes(*peer_, frame(payload));
    send(R"({"type":"stopped"})");
    auto r = waiting.get();
    EXPECT_EQ(type_of(r), c.ends ? "error: Desktop sidecar control channel closed" : "stopped");
    EXPECT_EQ(sidecar_->pipe_closed->load(), c.ends);
  }
}

// Messages taken, by the readiness wait or as answers from the channel or the pending queue, no
// longer count.
TEST_F(ExchangeTest, TakenMessagesLeaveTheUnreadCount) {
  // Each round leaves 4 messages to take and a limit of 3, so ten rounds can only pass if every
  // taken message leaves the unread count.
  start({.bytes = 1 << 20, .count = 3});
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    send(R"({"type":"startup-recovery-begin","sidecarGeneration":7,"timeoutSeconds":1})");
    send(R"({"type":"ready"})");
    // The unread counter is passed so the readiness wait releases what it takes.
    auto first = wait_for_sidecar_readiness(sidecar_->responses, kGeneration, {}, sidecar_->unread.get());
    ASSERT_EQ(type_of(first), "ready");
    // close-state comes before resumed, so it waits in the pending queue during the resume request
    // and is then taken from there by close-status.
    send(R"({"type":"close-state","activeWorkCount":0})");
    send(R"({"type":"resumed"})");
    ASSERT_EQ(type_of(request(R"({"type":"resume"})", "resumed", 5s)), "resumed");
    ASSERT_EQ(type_of(request(R"({"type":"close-status"})", "close-state", 5s)), "close-state");
  }
  EXPECT_FALSE(sidecar_->pipe_closed->load());
}

// The bounds allow a string up to twice its length, and one sizeof(json::Value) per value. For
// example, 10000 zeros must count between 10000 and 20000 values.
TEST(MessageFootprintTest, CountsWhatAParsedMessageHolds) {
  struct Case {
    std::string text;
    std::size_t at_least;
    std::size_t at_most;
  };
  const std::size_t value = sizeof(json::Value);
  std::string zeros = "[0";
  for (int i = 1; i < 10'000; ++i) zeros += ",0";
  zeros += "]";
  // A text read piece by piece may hold up to twice its length.
  const Case cases[] = {
      {"null", value, value},
      {R"({"type":"a"})", 2 * value, 4 * value},
      {'"' + std::string(100'000, 'x') + '"', 100'000, 200'000 + 2 * value},
      {R"({"k":")" + std::string(5'000, 'x') + R"("})", 5'000, 10'000 + 8 * value},
      {zeros, 10'000 * value, 20'000 * value},
      {R"([[[["deep )" + std::string(1'000, 'x') + R"("]]]])", 5 * value + 1'000, 20 * value + 2'000},
  };
  for (const auto& c : cases) {
    const std::size_t n = message_footprint(parse(c.text));
    EXPECT_GE(n, c.at_least) << c.text.substr(0, 40);
    EXPECT_LE(n, c.at_most) << c.text.substr(0, 40);
  }
}

TEST_F(ExchangeTest, AnswersWithAnotherGenerationStayPending) {
  // Neither answer matches generation 4: 3 differs and 4.0 is a float.
  send(R"({"type":"stopped","sidecarGeneration":3})");
  send(R"({"type":"stopped","sidecarGeneration":4.0})");
  auto r = request(R"({"type":"shutdown","sidecarGeneration":4})", "stopped", 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wait for Desktop sidecar control response");
  // pending is read under pending_lock since the reader thread also touches it; both unmatched
  // answers are still held after the timeout.
  std::lock_guard lock(sidecar_->pending_lock);
  EXPECT_EQ(sidecar_->pending.size(), 2u);
}

TEST_F(ExchangeTest, ChildGroupRequestsAreAnsweredByTheReaderWhileARequestWaits) {
  auto waiting = std::async(std::launch::async, [&] { return request(R"({"type":"resume"})", "resumed"); });
  EXPECT_EQ(testing::read_frame(*peer_), R"({"type":"resume"})");
  // The reader answers this while the resume request waits, with a compact reply in key order, and
  // the child-group message never reaches pending.
  send(R"({"type":"register-child-group","registrationId":3,"sidecarGeneration":7,"pgid":41,"kind":"bash"})");
  EXPECT_EQ(testing::read_frame(*peer_),
            R"({"registrationId":3,"sidecarGeneration":7,"type":"child-group-registered"})");
  send(R"({"type":"resumed"})");
  auto r = waiting.get();
  EXPECT_EQ(type_of(r), "resumed");
  std::lock_guard lock(sidecar_->pending_lock);
  EXPECT_TRUE(sidecar_->pending.empty());
}

TEST_F(ExchangeTest, SidecarCannotFakeTheEndOfThePipe) {
  // A message of type "eof" is an ordinary message; only the stream's real end sets pipe_closed.
  send(R"({"type":"eof"})");
  send(R"({"type":"resumed"})");
  EXPECT_EQ(type_of(request(R"({"type":"resume"})", "resumed")), "resumed");
  EXPECT_FALSE(sidecar_->pipe_closed->load());
}

TEST_F(ExchangeTest, EveryEndOfThePipeWakesTheWaitingRequest) {
  // Each case ends the pipe a different way; a fresh record serves each.
  const std::vector<std::pair<const char*, std::string>> endings = {
      {"closed inside a prefix", std::string("\0\0", 2)},
      {"zero length", frame_header(0)},
      {"length above the limit", frame_header(kMaxControlMessageSize + 1)},
      {"not an object", frame("[1]")},
      {"two objects", frame(R"({"type":"a"}{"type":"b"})")},
      {"closed inside a payload", frame_header(9) + "{\"ty"},
  };
  for (const auto& [name, bytes] : endings) {
    SCOPED_TRACE(name);
    // SetUp gives each ending a fresh pipe and record, since an ended pipe stays ended.
    SetUp();
    auto waiting = std::async(std::launch::async, [&] { return request(R"({"type":"shutdown"})", "stopped"); });
    testing::read_frame(*peer_);
    write_bytes(*peer_, bytes);
    // Closing the peer after the bytes ends the stream even where they leave a frame unfinished.
    peer_->close();
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Desktop sidecar control channel closed");
    EXPECT_TRUE(sidecar_->pipe_closed->load());
    // Later requests fail too, at their write or at once in the wait.
    EXPECT_FALSE(request(R"({"type":"shutdown"})", "stopped", 5s));
  }
}

}  // namespace
}  // namespace ovisk::host
