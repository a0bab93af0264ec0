#pragma once

// A private, local byte-stream connection between this process and one client.
//
// Windows: a named pipe "\\.\pipe\{name}" with one instance, byte mode, remote clients refused,
// 1 MiB buffers. POSIX: a Unix-domain stream socket "control" in a new folder "{name}" of mode
// 0700 inside the user's runtime folder (posix/runtime_folder.h: $XDG_RUNTIME_DIR when it is the
// user's alone and leaves room in sun_path, else /tmp/ovisk-{uid}); the new folder is made, bound
// in and emptied through descriptors, never by a path another user could redirect; no descriptor
// is inheritable and no write raises SIGPIPE.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ovisk/base/error.h"
#include "ovisk/platform/owned_handle.h"

namespace ovisk::platform {

// One end of a connected pipe.
class PipeConnection {
 public:
  PipeConnection(PipeConnection&&) noexcept = default;
  PipeConnection& operator=(PipeConnection&&) noexcept = default;

  // Waits until at least one byte is waiting or the pipe has ended, then reads what is there, at
  // most `buffer.size()` (at least 1) bytes. 0 means the pipe has ended. Other failures carry the
  // system's code. Windows peeks and sleeps 5 ms while nothing is there (ERROR_NO_DATA included);
  // POSIX waits in poll().
  Result<std::size_t> read_nonblocking(std::span<char> buffer);

  // Writes what the pipe takes now: in non-blocking mode that may be 0 bytes.
  Result<std::size_t> write_some(std::span<const char> bytes);

  // A second handle of the same connection (not inheritable).
  Result<PipeConnection> duplicate() const;

  // Writes and reads no longer wait for the peer (PIPE_NOWAIT, O_NONBLOCK).
  Result<void> set_nonblocking();

  // The process id of the connected client (GetNamedPipeClientProcessId; SO_PEERCRED, where a
  // client of another user is an error).
  Result<std::uint32_t> client_process_id() const;

  void close();

 private:
  PipeConnection() = default;
  friend class PipeListener;
  friend Result<PipeConnection> open_pipe(std::string_view name);
  OwnedHandle handle_;
};

// The server side before a client has connected.
class PipeListener {
 public:
  // `base_name` names the pipe (Windows) or the private folder (POSIX).
  static Result<PipeListener> create(std::string_view base_name);

  PipeListener(PipeListener&& other) noexcept;
  PipeListener& operator=(PipeListener&& other) noexcept;
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;
  ~PipeListener();

  // What a client opens: the pipe's full name, or the socket's path.
  const std::string& name() const { return name_; }

  // Blocks until a client connects (a client that connected before this call counts). The
  // listener is consumed: no other client can connect afterwards. On POSIX the socket file and
  // its folder are removed here.
  Result<PipeConnection> accept() &&;

 private:
  PipeListener() = default;
  void close();
  std::string name_;
  OwnedHandle handle_;
#ifndef _WIN32
  OwnedHandle parent_;  // the user's runtime folder
  OwnedHandle folder_;  // this listener's own folder in it
  std::string folder_name_;
#endif
};

// The name a listener made from `base_name` gets on Windows: "\\.\pipe\" followed by it.
std::string windows_pipe_name(std::string_view base_name);

// Opens the client end of a pipe by its name, for reading and writing.
Result<PipeConnection> open_pipe(std::string_view name);

}  // namespace ovisk::platform
