/*
 * Keeps one running instance per identifier and user. acquire takes an exclusive non-blocking
 * flock on "{identifier}.lock" in the user's runtime folder. The holder then binds
 * "{identifier}.sock"; any other caller gets a null guard. listen watches that socket from the
 * GLib loop, accepting only this user's processes and reading a JSON message of args and cwd for
 * the callback. forward, run in the other process, sends that message, half-closes, and waits for
 * the connection to close as acknowledgement. The destructor removes the watch, closes and unlinks
 * the socket, then releases the lock.
 */
#include "single_instance.h"

#include <glib-unix.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "ovisk/platform/os_error.h"
#include "ovisk/platform/posix/runtime_folder.h"

namespace ovisk::shell {
namespace {

namespace fs = std::filesystem;

// A forwarded message larger than 1 MiB is cut off at the read.
constexpr std::size_t kMaxMessage = 1 << 20;

// A folder only this user can change, with room for "/{identifier}.sock" in a socket path.
Result<platform::RuntimeFolder> guard_dir(const std::string& identifier) {
  // Reserves "/" plus the identifier plus ".sock"; e.g. "app" needs 1 + 3 + 5 = 9 bytes.
  return platform::open_user_runtime_folder(1 + identifier.size() + 5);
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating NUL must both fit, since the copy includes the NUL.
  if (path.native().size() >= sizeof(addr.sun_path)) return fail("socket path too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

Result<fs::path> socket_path(const std::string& identifier) {
  OVISK_TRY_ASSIGN(platform::RuntimeFolder dir, guard_dir(identifier));
  // The same folder as acquire uses, so forward finds the socket the holder bound.
  return fs::path(dir.path) / (identifier + ".sock");
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& identifier) {
  OVISK_TRY_ASSIGN(platform::RuntimeFolder dir, guard_dir(identifier));
  std::unique_ptr<SingleInstance> guard(new SingleInstance());
  const std::string lock_name = identifier + ".lock";
  const fs::path lock_path = fs::path(dir.path) / lock_name;
  // Opened relative to the folder's descriptor; O_NOFOLLOW refuses a symlink in place of the lock
  // file.
  guard->lock_fd_ = ::openat(dir.fd.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (guard->lock_fd_ < 0) return fail(platform::last_os_error().context("open " + lock_path.string()));
  if (::flock(guard->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Another process holds the lock: an empty pointer means this start is secondary. The lock
    // file is closed as the guard goes out of scope.
    if (errno == EWOULDBLOCK) return std::unique_ptr<SingleInstance>();
    return fail(platform::last_os_error().context("lock " + lock_path.string()));
  }

  // Holding the lock, any socket file left behind is stale.
  const std::string socket_name = identifier + ".sock";
  guard->socket_path_ = fs::path(dir.path) / socket_name;
  // The address is built and its length checked before the stale file is removed.
  OVISK_TRY_ASSIGN(sockaddr_un addr, socket_address(platform::path_in_folder(dir.fd.get(), socket_name)));
  ::unlinkat(dir.fd.get(), socket_name.c_str(), 0);
  // Non-blocking, so the watch's accept4 never stalls the main loop.
  guard->socket_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (guard->socket_fd_ < 0) return fail(platform::last_os_error().context("create the instance socket"));
  if (::bind(guard->socket_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(guard->socket_fd_, 8) != 0) {
    return fail(platform::last_os_error().context("listen on " + guard->socket_path_));
  }
  return guard;
}

SingleInstance::~SingleInstance() {
  // The watch holds this raw pointer, so it is removed first.
  if (watch_) g_source_remove(watch_);
  if (socket_fd_ >= 0) {
    ::close(socket_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the flock
}

void SingleInstance::listen(std::function<void(SecondStart)> on_start) {
  on_start_ = std::move(on_start);
  watch_ = g_unix_fd_add(socket_fd_, G_IO_IN, [](int fd, GIOCondition, gpointer data) -> gboolean {
    auto* self = static_cast<SingleInstance*>(data);
    // No pending connection or a failed accept keeps the watch alive.
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return G_SOURCE_CONTINUE;
    // Only this user's processes may hand over a start.
    ucred cred{};
    socklen_t len = sizeof(cred);
    // SO_PEERCRED gives the connecting process's uid.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(client);
      return G_SOURCE_CONTINUE;
    }
    // The accepted socket blocks, so each read waits at most 2 seconds for a silent peer.
    timeval timeout{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string message;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(client, buf, sizeof(buf));
      // Stops at EOF, on an error or timeout, or when the next chunk would pass 1 MiB; whatever
      // was read goes to the parser.
      if (n <= 0 || message.size() + static_cast<std::size_t>(n) > kMaxMessage) break;
      message.append(buf, static_cast<std::size_t>(n));
    }
    ::close(client);  // the second start waits for this as its acknowledgement
    SecondStart start;
    try {
      // Bad JSON, a missing key or a wrong type throws, and that start is dropped.
      auto j = nlohmann::json::parse(message);
      start.args = j.at("args").get<std::vector<std::string>>();
      start.cwd = j.at("cwd").get<std::string>();
    } catch (const std::exception&) {
      return G_SOURCE_CONTINUE;
    }
    if (self->on_start_) self->on_start_(std::move(start));
    return G_SOURCE_CONTINUE;
  }, this);
}

Result<void> SingleInstance::forward(const std::string& identifier, const SecondStart& start) {
  OVISK_TRY_ASSIGN(fs::path path, socket_path(identifier));
  OVISK_TRY_ASSIGN(sockaddr_un addr, socket_address(path));
  // The replace handler turns invalid UTF-8 in the arguments into U+FFFD instead of throwing.
  std::string message = nlohmann::json{{"args", start.args}, {"cwd", start.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);

  // The first instance binds its socket right after it takes the lock: allow it a moment.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int fd = -1;
  // A socket whose connect failed is closed; a new one is tried every 50 ms until the 5-second
  // deadline.
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(platform::last_os_error().context("create a socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
    Error error = platform::last_os_error();
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) {
      // Reports the last connect failure.
      return fail(std::move(error).context("reach the running instance"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Bounds the sends and the final wait for acknowledgement to 10 seconds each.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  std::string_view rest = message;
  while (!rest.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error instead of SIGPIPE; partial sends continue from
    // where they stopped.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      Error error = platform::last_os_error();
      ::close(fd);
      return fail(std::move(error).context("send the start to the running instance"));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  char byte;
  ssize_t n = ::read(fd, &byte, 1);  // EOF once the running instance has taken the start
  ::close(fd);
  // Only a read error or timeout fails; EOF, or even a byte, counts as taken.
  if (n < 0) return fail("the running instance did not take the start");
  return {};
}

}  // namespace ovisk::shell
