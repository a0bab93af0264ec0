/*
 * Checks the sidecar health probe against a loopback server thread that takes one connection,
 * records up to 256 bytes of the request and sends a scripted answer. Each case builds its own
 * server on a fresh port, and the server's destructor joins its thread before the next case
 * starts.
 */
#include "sidecar/health.h"

#include <gtest/gtest.h>

#include <thread>

#include "ovisk/platform/tcp.h"

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;

// Serves one connection: reads the request, writes `answer`, and closes unless `keep_open`.
class OneShotServer {
 public:
  OneShotServer(std::string answer, bool keep_open)
      : listener_(*platform::TcpListener::bind_loopback(0)) {
    thread_ = std::thread([this, answer = std::move(answer), keep_open] {
      auto conn = listener_.accept();
      if (!conn) return;
      char buf[256];
      auto n = conn->read_some(buf, sizeof buf);
      if (n) request_.assign(buf, *n);
      (void)conn->write_all(answer);
      // Holding the connection for 1500 ms, well past the 400 ms read limit used below, means only
      // a reply long enough to hit the size limit can end the probe's read before it times out.
      if (keep_open) std::this_thread::sleep_for(1500ms);
    });
  }
  // Waits until the served connection is done, including the 1500 ms hold of a kept-open case.
  ~OneShotServer() { thread_.join(); }
  std::uint16_t port() const { return listener_.port(); }
  const std::string& request() const { return request_; }

 private:
  platform::TcpListener listener_;
  std::string request_;
  std::thread thread_;
};

TEST(HealthCheck, AcceptsOnlyAnHttp200Answer) {
  struct Case {
    std::string answer;
    bool keep_open;
    bool healthy;
  };
  // Only an exact, case-sensitive status line of 200 counts: 204, a cut-off "20", an empty reply
  // and a lowercase "http" all fail. The 16 400-byte reply on a held connection passes because the
  // read stops at the size limit, not at the peer closing.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, true},
      {"HTTP/1.0 200", false, true},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, false},
      {"HTTP/1.1 20", false, false},
      {"", false, false},
      {"http/1.1 200 OK\r\n\r\n", false, false},
      {"HTTP/1.1 200 OK\r\n\r\n", true, false},                         // never closes: read time-out
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(16'400, 'x'), true, true},  // the limit ends the read
  };
  HealthLimits limits;
  limits.read = 400ms;
  for (const auto& c : cases) {
    OneShotServer server(c.answer, c.keep_open);
    auto r = check_sidecar_health(server.port(), limits);
    EXPECT_EQ(r.has_value(), c.healthy) << c.answer.substr(0, 30);
    // The fixed message is checked only for short replies that close; a time-out or a size-limit
    // case may fail with other text.
    if (!r && c.answer.size() < 100 && !c.keep_open) {
      EXPECT_EQ(r.error().message(), "Desktop sidecar health check did not return HTTP 200");
    }
    if (c.healthy) {
      EXPECT_EQ(server.request(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
  }
}

TEST(HealthCheck, FailsWhenNothingListens) {
  std::uint16_t port;
  {
    // Binding port 0 yields a free port; leaving the block closes the listener, so nothing listens
    // there when the probe runs.
    auto listener = platform::TcpListener::bind_loopback(0);
    ASSERT_TRUE(listener);
    port = listener->port();
  }
  EXPECT_FALSE(check_sidecar_health(port));
}

}  // namespace
}  // namespace ovisk::host
