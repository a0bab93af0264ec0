#include "sidecar/control_pipe.h"

#include <gtest/gtest.h>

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
  void SetUp() override {
    auto pair = testing::make_pipe_pair();
    peer_.emplace(std::move(pair.peer));
    auto reader = pair.host.duplicate();
    ASSERT_TRUE(reader);
    auto ends = start_control_pipe_reader(std::move(pair.host), std::move(*reader), kGeneration);
    ASSERT_TRUE(ends);
    sidecar_ = std::make_unique<SidecarProcess>(std::move(*ends), kGeneration, ProcessGuard{}, 8766);
  }
  void send(std::string_view json_text) { write_bytes(*peer_, frame(json_text)); }
  Result<json::Value> request(std::string_view json_text, std::string_view expected,
                              std::chrono::milliseconds timeout = kControlResponseTimeout) {
    return request_control_response(*sidecar_, parse(json_text), expected, timeout);
  }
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
    const std::string_view expected = std::string_view(c.request).find("shutdown") != std::string_view::npos ? "stopped" : "q";
    EXPECT_EQ(control_response_matches(parse(c.request), parse(c.message), expected), c.matches)
        << c.request << " / " << c.message;
  }
}

TEST_F(ExchangeTest, TakesTheFirstMatchingAnswerAndKeepsTheOthersForLaterRequests) {
  send(R"({"type":"default-project-set","pickerOperationId":"B","sidecarGeneration":7})");
  send(R"({"type":"default-project-set","pickerOperationId":"A","sidecarGeneration":7,"n":2})");
  auto a = request(R"({"type":"set-default-project","pickerOperationId":"A","sidecarGeneration":7})",
                   "default-project-set");
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(*a->find("n"), parse("2"));
  // The host wrote its request as one compact frame with sorted keys.
  EXPECT_EQ(testing::read_frame(*peer_), R"({"pickerOperationId":"A","sidecarGeneration":7,"type":"set-default-project"})");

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
  send(R"({"type":"close-state","activeWorkCount":2})");
  auto second = request(R"({"type":"close-status"})", "close-state", 5s);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(*second->find("activeWorkCount"), parse("2"));
}

TEST_F(ExchangeTest, AnswersWithAnotherGenerationStayPending) {
  send(R"({"type":"stopped","sidecarGeneration":3})");
  send(R"({"type":"stopped","sidecarGeneration":4.0})");
  auto r = request(R"({"type":"shutdown","sidecarGeneration":4})", "stopped", 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wait for Desktop sidecar control response");
  std::lock_guard lock(sidecar_->pending_lock);
  EXPECT_EQ(sidecar_->pending.size(), 2u);
}

TEST_F(ExchangeTest, ChildGroupRequestsAreAnsweredByTheReaderWhileARequestWaits) {
  auto waiting = std::async(std::launch::async, [&] { return request(R"({"type":"resume"})", "resumed"); });
  EXPECT_EQ(testing::read_frame(*peer_), R"({"type":"resume"})");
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
    SetUp();
    auto waiting = std::async(std::launch::async, [&] { return request(R"({"type":"shutdown"})", "stopped"); });
    testing::read_frame(*peer_);
    write_bytes(*peer_, bytes);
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
