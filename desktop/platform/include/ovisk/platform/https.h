#pragma once

// HTTPS GET requests for the update client, through libcurl on both backends.
//
// Linux: libcurl with OpenSSL, checking the server against the system's CA bundle or the given CA.
// Windows: libcurl with Schannel, checking against the system's certificate store or the given CA.
// Under Wine, Schannel checks no certificate unless a CA is given, so tests always give one.
//
// Only "https" is spoken, redirects included; a body larger than the stated limit is refused
// before or while it arrives (never truncated into a success).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ovisk/base/error.h"

namespace ovisk::platform {

struct HttpsRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::size_t max_body = 0;          // larger bodies are refused
  std::optional<std::string> ca_pem; // trust only these certificates when given
  std::chrono::seconds connect_timeout{30};
  // The whole transfer fails when it averages less than 1 byte/s over this long.
  std::chrono::seconds stall_timeout{60};
};

// Receives a response body as it arrives.
class HttpsBodySink {
 public:
  virtual ~HttpsBodySink() = default;
  // Called once the status is known, before any `data`: the status and the announced length
  // (Content-Length) when the server gave one. An error ends the transfer with that error.
  virtual Result<void> begin(long status, std::optional<std::uint64_t> length) = 0;
  virtual Result<void> data(std::span<const std::uint8_t> bytes) = 0;
};

// Performs the GET and streams the body of the final response into `sink`; gives the status.
// Errors: "HTTPS request failed: {}" with libcurl's explanation, "response body exceeds {} bytes",
// or the sink's error unchanged.
Result<long> https_get(const HttpsRequest& request, HttpsBodySink& sink);

struct HttpsResponse {
  long status = 0;
  std::string body;
};
// The same, with the body collected into memory.
Result<HttpsResponse> https_get(const HttpsRequest& request);

}  // namespace ovisk::platform
