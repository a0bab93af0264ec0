/*
 * Implements the Windows control pipe. A listener creates a named pipe with a single instance that
 * only the current user, and only local clients, may open; accept consumes the listener and hands
 * its handle to a connection once a client is connected. Clients connect by name through
 * open_pipe. A connection reads by polling the pipe and writes at most one buffer's worth per
 * call, leaving any looping to the caller. Pipe creation goes through the assignable
 * win32::create_named_pipe pointer rather than calling the system function directly.
 */
#include "ovisk/platform/control_pipe.h"

#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "ovisk/platform/os_error.h"
#include "ovisk/platform/win32/named_pipe.h"
#include "ovisk/platform/win32/wide.h"

namespace ovisk::platform {

// Defaults to CreateNamedPipeW; PipeListener::create calls through this pointer.
win32::CreateNamedPipeCall win32::create_named_pipe = &CreateNamedPipeW;

namespace {

// 1 MiB for both pipe buffers, and the most that one write_some call passes to WriteFile.
constexpr DWORD kBufferSize = 1 << 20;
// Default client wait time, in milliseconds, given at pipe creation.
constexpr DWORD kDefaultTimeoutMs = 20'000;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The first-instance flag makes creation fail if a pipe of that name already exists.
constexpr DWORD kPipeOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE;

// A security descriptor whose DACL grants the current user (the process token's user) full
// access and nobody else any: the default descriptor would let other local users connect.
class OwnerOnlySecurity {
 public:
  // Opens the process token, measures and then fetches its TOKEN_USER, builds an ACL with one
  // allow entry for that SID, and sets it as a protected DACL.
  static Result<OwnerOnlySecurity> create() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(last_os_error());
    OwnerOnlySecurity out;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);  // fails by design: it only measures
    out.user_.resize(size);
    // The size check keeps a zero-length buffer from being passed to the second query.
    const BOOL got = size > 0 && GetTokenInformation(token, TokenUser, out.user_.data(), size, &size);
    // The error is read before CloseHandle, which could overwrite it.
    const DWORD error = GetLastError();
    CloseHandle(token);
    // If the query failed with no error code set, ERROR_INVALID_DATA is reported instead of a zero
    // code.
    if (!got) return fail(os_error(static_cast<long>(error ? error : ERROR_INVALID_DATA)));
    PSID sid = reinterpret_cast<TOKEN_USER*>(out.user_.data())->User.Sid;
    // Room for the ACL header, one allow entry and the SID it holds.
    out.acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(out.acl_.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(out.acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
        !InitializeSecurityDescriptor(&out.descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&out.descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&out.descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return fail(last_os_error());
    }
    return out;
  }

  // Valid while this object lives and is not moved.
  SECURITY_ATTRIBUTES attributes() {
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
  }

 private:
  OwnerOnlySecurity() = default;
  std::vector<unsigned char> user_;  // TOKEN_USER with the SID it points to
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
};

}  // namespace

// For example, base name "x" becomes \\.\pipe\x.
std::string windows_pipe_name(std::string_view base_name) {
  return std::string("\\\\.\\pipe\\").append(base_name);
}

// --- PipeConnection ----------------------------------------------------------------------------

void PipeConnection::close() { handle_.reset(); }

// Loops until data or the end: a broken or disconnected pipe returns 0 as end of stream, while
// ERROR_NO_DATA or an empty pipe waits 5 ms and peeks again. Reading at most the peeked amount
// keeps ReadFile from waiting for more.
Result<std::size_t> PipeConnection::read_nonblocking(std::span<char> buffer) {
  HANDLE h = static_cast<HANDLE>(handle_.get());
  while (true) {
    DWORD available = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return std::size_t{0};
      if (error != ERROR_NO_DATA) return fail(os_error(static_cast<long>(error)));
      Sleep(5);
      continue;
    }
    if (available == 0) {
      Sleep(5);
      continue;
    }
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(available, buffer.size()));
    if (!ReadFile(h, buffer.data(), want, &n, nullptr)) return fail(last_os_error());
    return static_cast<std::size_t>(n);
  }
}

Result<std::size_t> PipeConnection::write_some(std::span<const char> bytes) {
  DWORD n = 0;
  // Caps one call at kBufferSize; for a 3 MiB span the first call writes at most 1 MiB and the
  // caller must call again with the rest.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kBufferSize));
  if (!WriteFile(static_cast<HANDLE>(handle_.get()), bytes.data(), want, &n, nullptr)) return fail(last_os_error());
  return static_cast<std::size_t>(n);
}

Result<PipeConnection> PipeConnection::duplicate() const {
  // The copy owns its own handle, so either connection can be closed without affecting the other.
  OVISK_TRY_ASSIGN(OwnedHandle copy, duplicate_handle(handle_));
  PipeConnection c;
  c.handle_ = std::move(copy);
  return c;
}

Result<void> PipeConnection::set_nonblocking() {
  // PIPE_NOWAIT makes reads return at once; read_nonblocking treats the resulting ERROR_NO_DATA as
  // "try again".
  DWORD mode = PIPE_NOWAIT;
  if (!SetNamedPipeHandleState(static_cast<HANDLE>(handle_.get()), &mode, nullptr, nullptr)) return fail(last_os_error());
  return {};
}

Result<std::uint32_t> PipeConnection::client_process_id() const {
  ULONG pid = 0;
  // The system reports the process ID of the client at the other end of this pipe.
  if (!GetNamedPipeClientProcessId(static_cast<HANDLE>(handle_.get()), &pid)) return fail(last_os_error());
  return static_cast<std::uint32_t>(pid);
}

// --- PipeListener ------------------------------------------------------------------------------

Result<PipeListener> PipeListener::create(std::string_view base_name) {
  PipeListener listener;
  listener.name_ = windows_pipe_name(base_name);
  // One instance, local clients of the current user only. The first instance or nothing: a name
  // that someone else holds already fails instead of joining their pipe.
  OVISK_TRY_ASSIGN(OwnerOnlySecurity security, OwnerOnlySecurity::create());
  SECURITY_ATTRIBUTES attributes = security.attributes();
  // Byte mode with blocking waits, at most one instance, remote clients rejected. The security
  // object only has to live until this call returns.
  HANDLE h = win32::create_named_pipe(win32::widen(listener.name_).c_str(), kPipeOpenMode,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                              kBufferSize, kBufferSize, kDefaultTimeoutMs, &attributes);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  listener.handle_.reset(h);
  return listener;
}

// The moved-from listener keeps an empty name.
PipeListener::PipeListener(PipeListener&& other) noexcept
    : name_(std::exchange(other.name_, {})), handle_(std::move(other.handle_)) {}

PipeListener& PipeListener::operator=(PipeListener&& other) noexcept {
  if (this != &other) {
    // Releases this listener's own pipe before taking over the other's.
    close();
    name_ = std::exchange(other.name_, {});
    handle_ = std::move(other.handle_);
  }
  return *this;
}

PipeListener::~PipeListener() { close(); }

void PipeListener::close() { handle_.reset(); }

Result<PipeConnection> PipeListener::accept() && {
  // Moving into a local consumes the listener; if connecting fails, the destructor of self closes
  // the pipe.
  PipeListener self = std::move(*this);
  // A client that connected between creation and this call counts as connected.
  if (!ConnectNamedPipe(static_cast<HANDLE>(self.handle_.get()), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
    return fail(last_os_error());
  }
  PipeConnection c;
  // The pipe handle passes straight to the connection; no new instance is created for further
  // clients.
  c.handle_ = std::move(self.handle_);
  return c;
}

Result<PipeConnection> open_pipe(std::string_view name) {
  // OPEN_EXISTING with full sharing and default security; this fails at once if the pipe does not
  // exist or its single instance is taken, with no wait.
  HANDLE h = CreateFileW(win32::widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  PipeConnection c;
  c.handle_.reset(h);
  return c;
}

}  // namespace ovisk::platform
