/*
 * Loopback-only IPv4 TCP streams and listeners over Winsock or POSIX sockets. Sockets are made
 * non-inheritable at creation and held as intptr_t in an owning socket_ member, which as_socket
 * casts back to the platform type. Connect is non-blocking and bounded by a time-out, then
 * blocking mode is restored. Each read optionally waits for readability first. OS failures become
 * Error values through os_error.
 */
#include "ovisk/platform/tcp.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <mutex>
#include <utility>

#include "ovisk/platform/os_error.h"

namespace ovisk::platform {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kInvalid = INVALID_SOCKET;
Error socket_error() { return os_error(WSAGetLastError()); }
// Starts Winsock 2.2 once per process before the first socket call. Its result is not checked.
void ensure_started() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}
#else
using Socket = int;
constexpr Socket kInvalid = -1;
Error socket_error() { return last_os_error(); }
void ensure_started() {}
#endif

Socket as_socket(std::intptr_t s) { return static_cast<Socket>(s); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Created close-on-exec or non-inheritable, so child processes do not hold the socket open.
Socket new_socket() {
#ifdef _WIN32
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

// Non-blocking connect, then a wait for writability within the time-out.
Result<void> connect_with_timeout(Socket s, const sockaddr_in& addr, std::chrono::milliseconds timeout) {
#ifdef _WIN32
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
      WSAGetLastError() != WSAEWOULDBLOCK) {
    return fail(socket_error());
  }
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
  timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
  // A refused connect shows up in the `failed` set and a successful one in `writable`. Winsock
  // ignores the first argument.
  int n = select(0, nullptr, &writable, &failed, &tv);
  if (n == 0) return fail(os_error(WSAETIMEDOUT));
  if (n < 0) return fail(socket_error());
  // After readiness, SO_ERROR holds the outcome of the connect. Anything but 0 is returned as the
  // failure.
  int err = 0;
  int len = sizeof err;
  getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
  if (err != 0) return fail(os_error(err));
  u_long off = 0;
  ioctlsocket(s, FIONBIO, &off);
#else
  int flags = fcntl(s, F_GETFL);
  fcntl(s, F_SETFL, flags | O_NONBLOCK);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    return fail(socket_error());
  }
  pollfd p{s, POLLOUT, 0};
  int n;
  // Retried on EINTR, and each retry waits the full time-out again.
  do {
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n == 0) return fail(os_error(ETIMEDOUT));
  if (n < 0) return fail(socket_error());
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return fail(os_error(err));
  // Puts back the original flags so later sends and receives block.
  fcntl(s, F_SETFL, flags);
#endif
  return {};
}

}  // namespace

Result<TcpStream> TcpStream::connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  ensure_started();
  Socket s = new_socket();
  if (s == kInvalid) return fail(socket_error());
  // The stream owns the socket before connecting, so a failed connect closes it on return.
  TcpStream stream(static_cast<std::intptr_t>(s));
  OVISK_TRY(connect_with_timeout(s, loopback(port), timeout));
  return stream;
}

void TcpStream::close() { socket_.reset(); }

Result<void> TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
  // Waited for with select/poll before each read: Wine ignores SO_RCVTIMEO.
  read_timeout_ = timeout;
  return {};
}

Result<void> TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    int n = ::send(as_socket(socket_.get()), bytes.data(), static_cast<int>(bytes.size()), 0);
#else
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(as_socket(socket_.get()), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n < 0) return fail(socket_error());
    // send may take only part of the bytes. The loop continues until everything is sent or an
    // error ends it.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> TcpStream::read_some(char* buffer, std::size_t max) {
  // Without a time-out, recv blocks until data arrives or the peer closes.
  if (read_timeout_) {
#ifdef _WIN32
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(as_socket(socket_.get()), &readable);
    timeval tv{static_cast<long>(read_timeout_->count() / 1000),
               static_cast<long>((read_timeout_->count() % 1000) * 1000)};
    int n = select(0, &readable, nullptr, nullptr, &tv);
    if (n == 0) return fail(os_error(WSAETIMEDOUT));
    if (n < 0) return fail(socket_error());
#else
    pollfd p{as_socket(socket_.get()), POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(read_timeout_->count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return fail(os_error(ETIMEDOUT));
    if (n < 0) return fail(socket_error());
#endif
  }
  while (true) {
#ifdef _WIN32
    int n = ::recv(as_socket(socket_.get()), buffer, static_cast<int>(max), 0);
#else
    ssize_t n = ::recv(as_socket(socket_.get()), buffer, max, 0);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN and EWOULDBLOCK are reported as a time-out.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return fail(os_error(ETIMEDOUT));
#endif
    if (n < 0) return fail(socket_error());
    // A return of 0 means the peer has closed the connection.
    return static_cast<std::size_t>(n);
  }
}

Result<TcpListener> TcpListener::bind_loopback(std::uint16_t port) {
  ensure_started();
  Socket s = new_socket();
  if (s == kInvalid) return fail(socket_error());
  TcpListener listener;
  // Owned before bind, so a failed bind or listen closes the socket.
  listener.socket_.reset(static_cast<std::intptr_t>(s));
  sockaddr_in addr = loopback(port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(socket_error());
  if (::listen(s, 16) != 0) return fail(socket_error());
  socklen_t len = sizeof addr;
  // Reads back the bound port, which matters when the caller passed 0.
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  listener.port_ = ntohs(addr.sin_port);
  return listener;
}

void TcpListener::close() { socket_.reset(); }

Result<TcpStream> TcpListener::accept() {
#ifdef _WIN32
  Socket s = ::accept(as_socket(socket_.get()), nullptr, nullptr);
#else
  // accept4 sets close-on-exec in the same call that creates the socket.
  Socket s = ::accept4(as_socket(socket_.get()), nullptr, nullptr, SOCK_CLOEXEC);
#endif
  if (s == kInvalid) return fail(socket_error());
  return TcpStream(static_cast<std::intptr_t>(s));
}

}  // namespace ovisk::platform
