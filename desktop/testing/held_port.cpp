#include "ovisk/testing/held_port.h"

#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ovisk::testing {

namespace {

#ifdef _WIN32
constexpr std::intptr_t kNoSocket = static_cast<std::intptr_t>(INVALID_SOCKET);
void close_socket(std::intptr_t s) { closesocket(static_cast<SOCKET>(s)); }
#else
constexpr std::intptr_t kNoSocket = -1;
void close_socket(std::intptr_t s) { ::close(static_cast<int>(s)); }
#endif

// A listener on 127.0.0.1:port, or kNoSocket.
std::intptr_t listen_on(std::uint16_t port, bool shared) {
#ifdef _WIN32
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const std::intptr_t s = static_cast<std::intptr_t>(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  (void)shared;  // Windows has no sharing that still keeps a plain bind out
#else
  const std::intptr_t s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Connections of an earlier listener in TIME_WAIT do not count.
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // With SO_REUSEPORT on every holder, several HeldPorts may bind the same port, while a bind made
  // without it is refused.
  if (shared) setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
#endif
  if (s == kNoSocket) return kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
  const SOCKET raw = static_cast<SOCKET>(s);
#else
  const int raw = static_cast<int>(s);
#endif
  if (bind(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(raw, 1) != 0) {
    close_socket(s);
    return kNoSocket;
  }
  return s;
}

}  // namespace

// held_ reads socket_, which works because socket_ is declared first and so is initialised first.
HeldPort::HeldPort(std::uint16_t port) : socket_(listen_on(port, true)), held_(socket_ != kNoSocket) {}

HeldPort::~HeldPort() {
  if (held_) close_socket(socket_);
}

std::unique_ptr<HeldPort> hold_port(std::uint16_t port, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  auto held = std::make_unique<HeldPort>(port);
  // Example: a patience of 250 ms tries at about 0, 100, 200 and 300 ms, then stops; a patience of
  // zero tries once.
  while (!held->held() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held = std::make_unique<HeldPort>(port);
  }
  return held;
}

bool port_is_free(std::uint16_t port) {
  const std::intptr_t s = listen_on(port, false);
  if (s == kNoSocket) return false;
  close_socket(s);
  return true;
}

}  // namespace ovisk::testing
