#pragma once

// The one HTTP request that tells a ready sidecar is healthy: "GET /health" on its loopback port.

#include <chrono>
#include <cstdint>
#include <string>

#include "ovisk/base/error.h"

namespace ovisk::host {

struct HealthLimits {
  std::chrono::milliseconds connect{1000};
  std::chrono::milliseconds read{2000};
  std::size_t max_bytes = 16'384;
};

// Succeeds when the answer begins with "HTTP/1.1 200" or "HTTP/1.0 200"; otherwise fails with
// "Desktop sidecar health check did not return HTTP 200" or the connection's error.
Result<void> check_sidecar_health(std::uint16_t port, const HealthLimits& limits = {});

}  // namespace ovisk::host
