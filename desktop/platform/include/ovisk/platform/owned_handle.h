#pragma once

// One owned system handle, closed exactly once: moved, never copied; closed when its owner is
// dropped, on `reset`, or when another handle is moved in. The move-only owners of this layer
// (files, pipes, sockets, processes, Jobs) hold their handles in it.
//
// Windows: `OwnedHandle` holds a kernel HANDLE (empty: null; CloseHandle), `OwnedSocket` a SOCKET
// (empty: INVALID_SOCKET; closesocket).
// POSIX: both hold a file descriptor (empty: -1; close).

#include <cstdint>
#include <utility>

#include "ovisk/base/error.h"

namespace ovisk::platform {

template <class Traits>
class UniqueHandle {
 public:
  using Native = typename Traits::Native;

  UniqueHandle() noexcept = default;
  explicit UniqueHandle(Native native) noexcept : native_(native) {}
  UniqueHandle(UniqueHandle&& other) noexcept : native_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Native get() const noexcept { return native_; }
  explicit operator bool() const noexcept { return native_ != Traits::kEmpty; }
  // Gives the handle up without closing it.
  [[nodiscard]] Native release() noexcept { return std::exchange(native_, Traits::kEmpty); }
  // Closes the handle held, if any, and holds `native` instead.
  void reset(Native native = Traits::kEmpty) noexcept {
    const Native old = std::exchange(native_, native);
    if (old != Traits::kEmpty) Traits::close(old);
  }

 private:
  Native native_ = Traits::kEmpty;
};

struct SystemHandleTraits {
#ifdef _WIN32
  using Native = void*;
  static constexpr Native kEmpty = nullptr;
#else
  using Native = int;
  static constexpr Native kEmpty = -1;
#endif
  static void close(Native native) noexcept;
};
using OwnedHandle = UniqueHandle<SystemHandleTraits>;

// A second handle of the same object, not inheritable (DuplicateHandle with the same access;
// fcntl F_DUPFD_CLOEXEC).
Result<OwnedHandle> duplicate_handle(const OwnedHandle& handle);

struct SocketTraits {
  using Native = std::intptr_t;  // SOCKET's value on Windows, the descriptor on POSIX
  static constexpr Native kEmpty = -1;
  static void close(Native native) noexcept;
};
using OwnedSocket = UniqueHandle<SocketTraits>;

}  // namespace ovisk::platform
