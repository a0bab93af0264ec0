#pragma once

// A loopback TCP client and listener with time-outs (the sidecar's health request, and tests).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ovisk/base/error.h"
#include "ovisk/platform/owned_handle.h"

namespace ovisk::platform {

class TcpStream {
 public:
  // Connects to 127.0.0.1:port within the time-out.
  static Result<TcpStream> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

  TcpStream(TcpStream&&) noexcept = default;
  TcpStream& operator=(TcpStream&&) noexcept = default;

  // A read that waits longer than this fails.
  Result<void> set_read_timeout(std::chrono::milliseconds timeout);
  Result<void> write_all(std::string_view bytes);
  // Reads up to `max` bytes; 0 means the peer closed the connection.
  Result<std::size_t> read_some(char* buffer, std::size_t max);
  void close();

 private:
  friend class TcpListener;
  explicit TcpStream(std::intptr_t socket) : socket_(socket) {}
  OwnedSocket socket_;
  std::optional<std::chrono::milliseconds> read_timeout_;
};

// Listens on 127.0.0.1 (port 0: one the system chooses).
class TcpListener {
 public:
  static Result<TcpListener> bind_loopback(std::uint16_t port);
  TcpListener(TcpListener&&) noexcept = default;
  TcpListener& operator=(TcpListener&&) noexcept = default;

  std::uint16_t port() const { return port_; }
  Result<TcpStream> accept();
  void close();

 private:
  TcpListener() = default;
  OwnedSocket socket_;
  std::uint16_t port_ = 0;
};

}  // namespace ovisk::platform
