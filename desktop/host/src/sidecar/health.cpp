/*
 * Performs one HTTP GET /health over a loopback TCP connection with connect and read time-outs. It
 * reads the reply until the peer closes or max_bytes is reached. It succeeds only when the status
 * line starts with HTTP/1.1 200 or HTTP/1.0 200.
 */
#include "sidecar/health.h"

#include <string_view>

#include "ovisk/base/text.h"
#include "ovisk/platform/tcp.h"

namespace ovisk::host {

Result<void> check_sidecar_health(std::uint16_t port, const HealthLimits& limits) {
  static constexpr std::string_view kRequest =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  OVISK_TRY_ASSIGN(platform::TcpStream stream, platform::TcpStream::connect_loopback(port, limits.connect));
  OVISK_TRY(stream.set_read_timeout(limits.read));
  OVISK_TRY(stream.write_all(kRequest));
  std::string answer;
  char buffer[4096];
  // Until the peer closes or the limit is reached; a read that waits too long fails.
  while (answer.size() < limits.max_bytes) {
    // Each read asks for at most the remaining allowance, so the answer stops at exactly
    // max_bytes.
    std::size_t want = std::min(sizeof buffer, limits.max_bytes - answer.size());
    OVISK_TRY_ASSIGN(std::size_t n, stream.read_some(buffer, want));
    if (n == 0) break;
    answer.append(buffer, n);
  }
  stream.close();
  std::string text = to_valid_utf8(answer);
  if (text.size() < 12 || !(text.starts_with("HTTP/1.1 200") || text.starts_with("HTTP/1.0 200"))) {
    return fail("Desktop sidecar health check did not return HTTP 200");
  }
  return {};
}

}  // namespace ovisk::host
