#pragma once

// HTTPS GET requests for the update client, through libcurl on both backends.
//
// Linux: libcurl with OpenSSL, checking the server against the system's CA bundle or the given CA.
// Windows: libcurl with Schannel, checking against the system's certificate store or the given CA.
// Under Wine, Schannel checks no certificate unless a CA is given, so tests always give one.
//
// Only "https" is spoken, redirects included; a body larger than the stated limit is refused
// before or while it arrives (never truncated into a success). Every request ends in bounded
// time: the caller states its time limits, and a request without them is refused.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ovisk/base/error.h"

namespace ovisk::platform {

// How long a request may take. It fails when it moves fewer than `min_bytes_per_second` over
// `low_speed_window` (the wait for the headers included), and, when a `deadline` is given, when
// the whole request, redirects included, has not ended by then.
struct HttpsTimeouts {
  std::chrono::seconds connect{0};
  std::uint32_t min_bytes_per_second = 0;
  std::chrono::seconds low_speed_window{0};
  std::optional<std::chrono::milliseconds> deadline;
};

struct HttpsRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::size_t max_body = 0;          // larger bodies are refused
  std::optional<std::string> ca_pem; // trust only these certificates when given
  HttpsTimeouts timeouts;
};

// Receives a response body as it arrives.
class HttpsBodySink {
 public:
  virtual ~HttpsBodySink() = default;
  // Called once the status is known, before any `data`: the status and the announced length
  // (Content-Length) when the server gave one, never more than the request's `max_body`. An
  // error, or an exception, ends the transfer with that error.
  virtual Result<void> begin(long status, std::optional<std::uint64_t> length) = 0;
  virtual Result<void> data(std::span<const std::uint8_t> bytes) = 0;
};

// Performs the GET and streams the body of the final response into `sink`; gives the status.
// Errors: "HTTPS request failed: {}" with libcurl's explanation (a time limit included),
// "response body exceeds {} bytes", "HTTPS request has no time limits", the sink's error
// unchanged, or "HTTPS response body not taken: {}" with the text of a sink's exception.
Result<long> https_get(const HttpsRequest& request, HttpsBodySink& sink);

struct HttpsResponse {
  long status = 0;
  std::string body;
};
// The same, with the body collected into memory (reserving at most `max_body` up front).
Result<HttpsResponse> https_get(const HttpsRequest& request);

}  // namespace ovisk::platform
