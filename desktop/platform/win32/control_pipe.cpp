#include "ovisk/platform/control_pipe.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "ovisk/platform/os_error.h"
#include "ovisk/platform/win32/wide.h"

namespace ovisk::platform {

namespace {

constexpr DWORD kBufferSize = 1 << 20;
constexpr DWORD kDefaultTimeoutMs = 20'000;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::string windows_pipe_name(std::string_view base_name) {
  return std::string("\\\\.\\pipe\\").append(base_name);
}

// --- PipeConnection ----------------------------------------------------------------------------

PipeConnection::PipeConnection(PipeConnection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}
PipeConnection::~PipeConnection() { close(); }

void PipeConnection::close() {
  if (handle_) CloseHandle(static_cast<HANDLE>(std::exchange(handle_, nullptr)));
}

Result<std::size_t> PipeConnection::read_nonblocking(std::span<char> buffer) {
  HANDLE h = static_cast<HANDLE>(handle_);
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
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kBufferSize));
  if (!WriteFile(static_cast<HANDLE>(handle_), bytes.data(), want, &n, nullptr)) return fail(last_os_error());
  return static_cast<std::size_t>(n);
}

Result<PipeConnection> PipeConnection::duplicate() const {
  HANDLE out = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(handle_), GetCurrentProcess(), &out, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return fail(last_os_error());
  }
  PipeConnection c;
  c.handle_ = out;
  return c;
}

Result<void> PipeConnection::set_nonblocking() {
  DWORD mode = PIPE_NOWAIT;
  if (!SetNamedPipeHandleState(static_cast<HANDLE>(handle_), &mode, nullptr, nullptr)) return fail(last_os_error());
  return {};
}

Result<std::uint32_t> PipeConnection::client_process_id() const {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(static_cast<HANDLE>(handle_), &pid)) return fail(last_os_error());
  return static_cast<std::uint32_t>(pid);
}

// --- PipeListener ------------------------------------------------------------------------------

Result<PipeListener> PipeListener::create(std::string_view base_name) {
  PipeListener listener;
  listener.name_ = windows_pipe_name(base_name);
  // One instance, local clients only, the host token's default security.
  HANDLE h = CreateNamedPipeW(win32::widen(listener.name_).c_str(), PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                              kBufferSize, kBufferSize, kDefaultTimeoutMs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  listener.handle_ = h;
  return listener;
}

PipeListener::PipeListener(PipeListener&& other) noexcept
    : name_(std::exchange(other.name_, {})), handle_(std::exchange(other.handle_, nullptr)) {}

PipeListener& PipeListener::operator=(PipeListener&& other) noexcept {
  if (this != &other) {
    close();
    name_ = std::exchange(other.name_, {});
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

PipeListener::~PipeListener() { close(); }

void PipeListener::close() {
  if (handle_) CloseHandle(static_cast<HANDLE>(std::exchange(handle_, nullptr)));
}

Result<PipeConnection> PipeListener::accept() && {
  PipeListener self = std::move(*this);
  // A client that connected between creation and this call counts as connected.
  if (!ConnectNamedPipe(static_cast<HANDLE>(self.handle_), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
    return fail(last_os_error());
  }
  PipeConnection c;
  c.handle_ = std::exchange(self.handle_, nullptr);
  return c;
}

Result<PipeConnection> open_pipe(std::string_view name) {
  HANDLE h = CreateFileW(win32::widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  PipeConnection c;
  c.handle_ = h;
  return c;
}

}  // namespace ovisk::platform
