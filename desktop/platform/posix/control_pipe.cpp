/*
 * Serves the control channel as a Unix-domain stream socket named "control" inside a new private
 * folder under the user's runtime folder. PipeListener::create makes and checks that folder, then
 * binds and listens. accept() takes the listener by value and removes the socket file and folder
 * once one client has arrived. A PipeConnection then carries the bytes. Its peer's uid must match
 * this process's before client_process_id gives the peer's pid. A client reaches the socket
 * through open_pipe with the full path.
 */
#include "ovisk/platform/control_pipe.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "ovisk/platform/os_error.h"
#include "ovisk/platform/posix/runtime_folder.h"

namespace ovisk::platform {

namespace {

constexpr const char* kSocketFileName = "control";
// What a host message may need at once: the pipe's 1 MiB output buffer on Windows.
constexpr int kSendBuffer = 1 << 20;

// Zeroing the address first leaves the terminating zero in place. A path of exactly sizeof
// sun_path bytes is refused because that zero would not fit.
bool fill_address(sockaddr_un& addr, std::string_view path) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof addr.sun_path) return false;
  path.copy(addr.sun_path, path.size());
  return true;
}

}  // namespace

// Gives only the Windows form of the name, e.g. "abc" becomes \\.\pipe\abc; nothing on this
// platform opens it.
std::string windows_pipe_name(std::string_view base_name) {
  return std::string("\\\\.\\pipe\\").append(base_name);
}

// --- PipeConnection ----------------------------------------------------------------------------

void PipeConnection::close() { handle_.reset(); }

// Each recv is non-blocking. When nothing is there yet, it waits on poll with no limit and tries
// again. A reset or broken connection gives 0, the same as an orderly close by the peer.
Result<std::size_t> PipeConnection::read_nonblocking(std::span<char> buffer) {
  while (true) {
    ssize_t n = ::recv(handle_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
        break;
      case ECONNRESET:  // the peer closed with our data still unread
      case EPIPE:
        return std::size_t{0};
      default:
        return fail(last_os_error());
    }
    pollfd pfd{handle_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return fail(last_os_error());
  }
}

// MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. On a non-blocking
// socket whose buffer is full it returns 0, which means nothing was sent yet, not that the peer
// has gone.
Result<std::size_t> PipeConnection::write_some(std::span<const char> bytes) {
  while (true) {
    ssize_t n = ::send(handle_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::size_t{0};
    return fail(last_os_error());
  }
}

// The copy has its own close-on-exec descriptor on the same socket, so closing either one leaves
// the other usable.
Result<PipeConnection> PipeConnection::duplicate() const {
  OVISK_TRY_ASSIGN(OwnedHandle copy, duplicate_handle(handle_));
  PipeConnection c;
  c.handle_ = std::move(copy);
  return c;
}

Result<void> PipeConnection::set_nonblocking() {
  int flags = ::fcntl(handle_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(handle_.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(last_os_error());
  return {};
}

// SO_PEERCRED gives the credentials the peer had when it connected. A peer running as a different
// effective user is refused before its pid is returned.
Result<std::uint32_t> PipeConnection::client_process_id() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(handle_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(last_os_error());
  if (cred.uid != ::geteuid()) {
    return fail("the client belongs to another user (uid " + std::to_string(cred.uid) + ")");
  }
  return static_cast<std::uint32_t>(cred.pid);
}

// --- PipeListener ------------------------------------------------------------------------------

Result<PipeListener> PipeListener::create(std::string_view base_name) {
  // A single plain name is required, so the folder made below is a direct child of the runtime
  // folder.
  if (base_name.empty() || base_name == "." || base_name == ".." ||
      base_name.find('/') != std::string_view::npos) {
    return fail(os_error(EINVAL));
  }
  const std::string name(base_name);
  // The number passed is the room "/<name>/control" needs, e.g. 1 + 3 + 1 + 7 = 12 for "abc".
  OVISK_TRY_ASSIGN(RuntimeFolder parent,
                   open_user_runtime_folder(1 + name.size() + 1 + std::char_traits<char>::length(kSocketFileName)));

  PipeListener listener;
  // A new folder of our own: mkdirat fails on anything already there.
  if (::mkdirat(parent.fd.get(), name.c_str(), 0700) != 0) return fail(last_os_error());
  // The parent and folder name are stored right after mkdirat, so any later failure drops the
  // listener and its close() removes the new folder.
  listener.parent_ = std::move(parent.fd);
  listener.folder_name_ = name;
  // O_NOFOLLOW refuses a symbolic link put in the folder's place between mkdirat and this open.
  int dir = ::openat(listener.parent_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return fail(last_os_error());
  listener.folder_.reset(dir);
  // The umask may have narrowed the mode further; what counts is what the descriptor shows.
  if (::fchmod(dir, 0700) != 0) return fail(last_os_error());
  struct stat st {};
  if (::fstat(dir, &st) != 0) return fail(last_os_error());
  // The folder must be a directory owned by the effective user with mode exactly 0700, or the
  // socket is not made.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700) {
    return fail(parent.path + "/" + name + " is not a private folder of this user");
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error());
  listener.handle_.reset(fd);
  sockaddr_un addr;
  if (!fill_address(addr, path_in_folder(dir, kSocketFileName))) return fail(os_error(ENAMETOOLONG));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(last_os_error());
  listener.name_ = parent.path + "/" + name + "/" + kSocketFileName;
  // A backlog of one is enough: the listener accepts only a single connection.
  if (::listen(fd, 1) != 0) return fail(last_os_error());
  return listener;
}

// A moved-from listener holds no folder, so that dropping it removes nothing.
PipeListener::PipeListener(PipeListener&& other) noexcept
    : name_(std::exchange(other.name_, {})),
      handle_(std::move(other.handle_)),
      parent_(std::move(other.parent_)),
      folder_(std::move(other.folder_)),
      folder_name_(std::exchange(other.folder_name_, {})) {}

// The current socket file and folder are removed before the other listener's are taken over.
PipeListener& PipeListener::operator=(PipeListener&& other) noexcept {
  if (this != &other) {
    close();
    name_ = std::exchange(other.name_, {});
    handle_ = std::move(other.handle_);
    parent_ = std::move(other.parent_);
    folder_ = std::move(other.folder_);
    folder_name_ = std::exchange(other.folder_name_, {});
  }
  return *this;
}

PipeListener::~PipeListener() { close(); }

// The socket file is unlinked before the folder, because removing a folder fails while it still
// holds an entry. Clearing the fields afterwards makes a second close remove nothing.
void PipeListener::close() {
  handle_.reset();
  if (folder_) ::unlinkat(folder_.get(), kSocketFileName, 0);
  if (parent_ && !folder_name_.empty()) ::unlinkat(parent_.get(), folder_name_.c_str(), AT_REMOVEDIR);
  folder_.reset();
  parent_.reset();
  folder_name_.clear();
}

// Moving into a local means the listener's close() runs when this returns, whether the accept
// succeeded or not. A later client then finds no socket to connect to.
Result<PipeConnection> PipeListener::accept() && {
  PipeListener self = std::move(*this);
  int fd;
  do {
    fd = ::accept4(self.handle_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_os_error());
  PipeConnection c;
  c.handle_.reset(fd);
  // The larger send buffer is asked for only on the accepted side, and its result is not checked.
  int size = kSendBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);  // best effort: capped by the system
  return c;
}

// Takes the socket's full path, not the base name. The connect blocks, and on failure the new
// descriptor is closed with `c`.
Result<PipeConnection> open_pipe(std::string_view name) {
  sockaddr_un addr;
  if (!fill_address(addr, name)) return fail(os_error(ENAMETOOLONG));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error());
  PipeConnection c;
  c.handle_.reset(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(last_os_error());
  }
  return c;
}

}  // namespace ovisk::platform
