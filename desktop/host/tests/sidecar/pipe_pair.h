#pragma once

// Both ends of a connected control pipe inside one test process, and a peer that writes frames.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "ovisk/platform/control_pipe.h"
#include "ovisk/platform/system.h"

namespace ovisk::host::testing {

struct PipePair {
  platform::PipeConnection host;  // non-blocking, as the host keeps it
  platform::PipeConnection peer;  // the sidecar's end
};

inline PipePair make_pipe_pair() {
  auto listener = platform::PipeListener::create("ovisk-t-" + platform::new_uuid_v4());
  EXPECT_TRUE(listener) << listener.error().chain();
  auto peer = platform::open_pipe(listener->name());
  EXPECT_TRUE(peer) << peer.error().chain();
  auto host = std::move(*listener).accept();
  EXPECT_TRUE(host) << host.error().chain();
  EXPECT_TRUE(host->set_nonblocking());
  return {std::move(*host), std::move(*peer)};
}

inline std::string frame_header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
inline std::string frame(std::string_view payload) {
  return frame_header(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

inline void write_bytes(platform::PipeConnection& pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = pipe.write_some(bytes);
    ASSERT_TRUE(n) << n.error().chain();
    bytes.remove_prefix(*n);
  }
}

// Reads one whole frame's payload from the peer's end.
inline std::string read_frame(platform::PipeConnection& pipe) {
  auto read_exact = [&pipe](std::size_t n) {
    std::string buf(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      auto r = pipe.read_nonblocking(std::span(buf.data() + got, n - got));
      if (!r || *r == 0) return std::string();
      got += *r;
    }
    return buf;
  };
  std::string header = read_exact(4);
  if (header.size() != 4) return {};
  std::uint32_t n = 0;
  for (char c : header) n = (n << 8) | static_cast<unsigned char>(c);
  return read_exact(n);
}

}  // namespace ovisk::host::testing
