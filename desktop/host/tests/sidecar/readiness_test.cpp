/*
 * Exercises the readiness logic that runs between the sidecar connecting and reporting ready.
 * extend_readiness_deadline turns a startup-recovery announcement into a later deadline.
 * check_first_control_message turns the first message into a port, or into an error that carries a
 * StartupFailure for non-ready messages. wait_for_sidecar_readiness reads ControlEvents from a
 * channel and skips at most one announcement. The fixture queues parsed messages on the sender
 * before each wait, and the receiver keeps whatever the wait did not consume.
 */
#include "sidecar/readiness.h"

#include <gtest/gtest.h>

#include <thread>

#include "sidecar/control_message.h"
#include "sidecar/sidecar_process.h"

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Inputs must be valid JSON, because the result of parse_strict is dereferenced without a check.
json::Value parse(std::string_view text) { return *json::parse_strict(text); }

// The new deadline is the later of the old one and now plus timeout plus the last argument (10s).
// At 5s with 360, that gives 5+360+10 = 375s. At 2s with 1 it would be 13s, so 20s stays. At 15s
// with 0.5 it gives 25.5s. The timeout may be fractional but must be positive and at most 360. The
// generation must be the integer 7, so 7.0 is a mismatch.
TEST(ReadinessDeadlineTest, AnnouncedRecoveryMovesTheDeadlineOnlyLater) {
  const Clock::time_point t0{};
  const auto deadline = t0 + 20s;
  struct Case {
    const char* announcement;
    std::chrono::nanoseconds at;
    std::optional<std::chrono::nanoseconds> new_deadline;  // since t0; nullopt: an error
    // Only failing rows set this; successful rows leave it empty.
    const char* error = "";
  };
  const Case cases[] = {
      {R"({"sidecarGeneration":7,"timeoutSeconds":360})", 5s, 375s},
      {R"({"sidecarGeneration":7,"timeoutSeconds":1})", 2s, 20s},
      {R"({"sidecarGeneration":7,"timeoutSeconds":0.5})", 15s, 25500ms},
      {R"({"sidecarGeneration":7,"timeoutSeconds":3.6e2})", 0s, 370s},
      {R"({"sidecarGeneration":7,"timeoutSeconds":360.5})", 0s, {}, "Desktop startup recovery timeout exceeds the Host limit"},
      {R"({"sidecarGeneration":7,"timeoutSeconds":1e300})", 0s, {}, "Desktop startup recovery timeout exceeds the Host limit"},
      {R"({"sidecarGeneration":7,"timeoutSeconds":0})", 0s, {}, "Desktop startup recovery timeout is invalid"},
      {R"({"sidecarGeneration":7,"timeoutSeconds":-1})", 0s, {}, "Desktop startup recovery timeout is invalid"},
      {R"({"sidecarGeneration":7,"timeoutSeconds":"5"})", 0s, {}, "Desktop startup recovery timeout is invalid"},
      {R"({"sidecarGeneration":7})", 0s, {}, "Desktop startup recovery timeout is invalid"},
      {R"({"sidecarGeneration":6,"timeoutSeconds":5})", 0s, {}, "Desktop startup recovery generation mismatch"},
      {R"({"sidecarGeneration":7.0,"timeoutSeconds":5})", 0s, {}, "Desktop startup recovery generation mismatch"},
      {R"({"timeoutSeconds":5})", 0s, {}, "Desktop startup recovery generation mismatch"},
  };
  for (const auto& c : cases) {
    auto r = extend_readiness_deadline(parse(c.announcement), 7, deadline, t0 + c.at, 10s);
    if (c.new_deadline) {
      ASSERT_TRUE(r) << c.announcement << ": " << r.error().chain();
      // Subtracting t0 compares plain durations, so the table can state deadlines as offsets.
      EXPECT_EQ(*r - t0, *c.new_deadline) << c.announcement;
    } else {
      ASSERT_FALSE(r) << c.announcement;
      // message() is the outermost text only, with no context chained under it.
      EXPECT_EQ(r.error().message(), c.error) << c.announcement;
    }
  }
}

// For a ready message, sidecarGeneration, pid and protocolVersion must be integers equal to 7, 321
// and 1, so 7.0 and 1e0 fail. The port must be an integer up to 65535 and must equal the requested
// port unless 0 was requested. Any other type becomes a startup failure. Its code defaults to
// protocol_error when not a string, and its message defaults to "unexpected first control
// message". Matching on type is case-sensitive, so "Ready" is refused.
TEST(FirstMessageTest, AcceptsReadyOrGivesTheCheckThatFailed) {
  struct Case {
    const char* message;
    std::uint16_t requested_port;
    std::variant<std::uint16_t, std::string> outcome;
  };
  const Case cases[] = {
      {R"({"type":"ready","sidecarGeneration":7,"pid":321,"protocolVersion":1,"port":8766})", 8766, std::uint16_t{8766}},
      {R"({"type":"ready","sidecarGeneration":7,"pid":321,"protocolVersion":1,"port":51234})", 0, std::uint16_t{51234}},
      {R"({"type":"ready","sidecarGeneration":7,"pid":321,"protocolVersion":1,"port":8767})", 8766,
       "Desktop sidecar readiness port does not match the requested port"},
      {R"({"type":"ready","sidecarGeneration":7.0,"pid":321,"protocolVersion":1,"port":8766})", 8766,
       "Desktop sidecar readiness identity mismatch"},
      {R"({"type":"ready","sidecarGeneration":7,"pid":322,"protocolVersion":1,"port":8766})", 8766,
       "Desktop sidecar readiness identity mismatch"},
      {R"({"type":"ready","sidecarGeneration":7,"pid":321,"protocolVersion":1e0,"port":8766})", 8766,
       "Desktop sidecar readiness identity mismatch"},
      {R"({"type":"ready","sidecarGeneration":7,"pid":321,"port":8766})", 8766, "Desktop sidecar readiness identity mismatch"},
      {R"({"type":"ready","sidecarGeneration":7,"pid":321,"protocolVersion":1,"port":65536})", 0,
       "Desktop sidecar readiness port is invalid"},
      {R"({"type":"ready","sidecarGeneration":7,"pid":321,"protocolVersion":1,"port":"80"})", 0,
       "Desktop sidecar readiness port is invalid"},
      {R"({"type":"ready","sidecarGeneration":7,"pid":321,"protocolVersion":1})", 0, "Desktop sidecar readiness port is invalid"},
      {R"({"type":"refused","code":"port_in_use","message":"8766 is taken"})", 8766,
       "Desktop sidecar startup failed (port_in_use): 8766 is taken"},
      {R"({"type":"refused","message":"no"})", 8766, "Desktop sidecar startup failed (protocol_error): no"},
      {R"({"type":"Ready","code":5})", 8766,
       "Desktop sidecar startup failed (protocol_error): unexpected first control message"},
      {R"({"type":"eof"})", 8766, "Desktop sidecar startup failed (protocol_error): unexpected first control message"},
  };
  for (const auto& c : cases) {
    ProcessGuard nothing;
    auto r = check_first_control_message(parse(c.message), 7, 321, c.requested_port, nothing);
    if (auto* port = std::get_if<std::uint16_t>(&c.outcome)) {
      ASSERT_TRUE(r) << c.message << ": " << r.error().chain();
      EXPECT_EQ(*r, *port);
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().message(), std::get<std::string>(c.outcome)) << c.message;
      // Rows whose text lacks a lowercase "ready" type ("Ready" included) are refusals. Only those
      // carry a StartupFailure; identity and port errors of a real ready message do not.
      const bool refusal = std::string_view(c.message).find("\"ready\"") == std::string_view::npos;
      EXPECT_EQ(startup_failure_of(r.error()) != nullptr, refusal) << c.message;
    }
  }
}

TEST(FirstMessageTest, RefusalCarriesItsCodeAndMessage) {
  ProcessGuard nothing;
  // Any non-ready type is read as a refusal, and here both code and message are strings taken as
  // they are.
  auto r = check_first_control_message(parse(R"({"type":"no","code":"port_draining","message":"m \"q\""})"), 7, 1,
                                       0, nothing);
  ASSERT_FALSE(r);
  const StartupFailure* failure = startup_failure_of(r.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, "port_draining");
  EXPECT_EQ(failure->message, "m \"q\"");
  // debug_string escapes the quotes inside the message again.
  EXPECT_EQ(debug_string(*failure), R"(StartupFailure { code: "port_draining", message: "m \"q\"" })");
}

class ReadinessWaitTest : public ::testing::Test {
 protected:
  // Creates a fresh channel pair. The test for end of pipe calls it again to start over with an
  // empty channel.
  void SetUp() override {
    auto [s, r] = Channel<ControlEvent>::create();
    sender_ = std::move(s);
    receiver_ = std::move(r);
  }
  // Each message is parsed before it is sent, so the receiver sees JSON values; the test for end
  // of pipe sends std::nullopt instead.
  void post(std::string_view text) { sender_.send(parse(text)); }
  ControlSender sender_;
  ControlReceiver receiver_;
};

// The one announcement is consumed, and the ready message is returned whole. "later" must stay
// queued for whoever reads the channel next.
TEST_F(ReadinessWaitTest, SkipsOneRecoveryAnnouncement) {
  post(R"({"type":"startup-recovery-begin","sidecarGeneration":7,"timeoutSeconds":30})");
  post(R"({"type":"ready","n":1})");
  post(R"({"type":"later"})");
  auto r = wait_for_sidecar_readiness(receiver_, 7);
  ASSERT_TRUE(r) << r.error().chain();
  // The returned value is the ready message itself, extra fields included.
  EXPECT_EQ(*r->find("n"), parse("1"));
  // What follows stays for the requests.
  EXPECT_TRUE(receiver_.recv_until(Clock::now()).has_value());
}

// A second announcement fails the wait even though ready follows, so the second one is never
// skipped.
TEST_F(ReadinessWaitTest, RefusesASecondAnnouncement) {
  post(R"({"type":"startup-recovery-begin","sidecarGeneration":7,"timeoutSeconds":30})");
  post(R"({"type":"startup-recovery-begin","sidecarGeneration":7,"timeoutSeconds":30})");
  post(R"({"type":"ready"})");
  auto r = wait_for_sidecar_readiness(receiver_, 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Desktop startup recovery was announced more than once");
}

TEST_F(ReadinessWaitTest, EndOfThePipeIsAnEofMessageAndSilenceTimesOut) {
  // A nullopt event followed by close stands for the pipe ending.
  sender_.send(std::nullopt);
  sender_.close();
  auto eof = wait_for_sidecar_readiness(receiver_, 7);
  // The end comes back as a successful {"type":"eof"} message, which leaves the refusal to
  // check_first_control_message.
  ASSERT_TRUE(eof);
  EXPECT_EQ(eof->find("type")->as_string(), "eof");

  SetUp();
  // Nothing is posted, so the 50 ms first wait expires. The chain is the wait's context followed
  // by the channel's own timeout text.
  auto silent = wait_for_sidecar_readiness(receiver_, 7, {.first_wait = 50ms});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().chain(), "wait for Desktop sidecar readiness: timed out waiting on channel");
}

// Without the announcement the 100 ms first wait would expire before ready arrives at 600 ms. The
// 3 s timeout with zero grace moves the deadline past it.
TEST_F(ReadinessWaitTest, AnnouncementKeepsTheWaitOpenPastTheFirstDeadline) {
  post(R"({"type":"startup-recovery-begin","sidecarGeneration":7,"timeoutSeconds":3})");
  std::thread late([this] {
    std::this_thread::sleep_for(600ms);
    post(R"({"type":"ready"})");
  });
  auto r = wait_for_sidecar_readiness(receiver_, 7, {.first_wait = 100ms, .recovery_grace = 0ms});
  // Joining after the wait returns keeps the thread alive for as long as it may post.
  late.join();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->find("type")->as_string(), "ready");
}

}  // namespace
}  // namespace ovisk::host
