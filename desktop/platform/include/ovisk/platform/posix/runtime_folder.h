#pragma once

// POSIX only: the folder for this user's sockets and locks, which no other user can change.
// $XDG_RUNTIME_DIR when it is a folder (not a link) owned by the effective user and writable by
// nobody else; otherwise "/tmp/ovisk-{uid}", made with mode 0700 when missing and held to the
// same checks. Each check is made on the opened descriptor, so the folder checked is the folder
// used, and the path given out is the one the system reports for that descriptor (links resolved).

#include <cstddef>
#include <string>
#include <string_view>

#include "ovisk/base/error.h"
#include "ovisk/platform/owned_handle.h"

namespace ovisk::platform {

struct RuntimeFolder {
  OwnedHandle fd;    // opened O_DIRECTORY | O_NOFOLLOW
  std::string path;  // absolute, links resolved
};

// Opens `path` as a private folder: a directory, not a link, owned by the effective user and not
// writable by group or others. With `create`, a missing folder is made first (mode 0700).
// Error: "{path} is not a private folder of this user", or the system's.
Result<RuntimeFolder> open_private_folder(const std::string& path, bool create);

// The user's runtime folder, when its path leaves `room` bytes of a socket path (sun_path with
// its terminating NUL) for what follows it, the separating "/" included.
Result<RuntimeFolder> open_user_runtime_folder(std::size_t room);

// "/proc/self/fd/{fd}/{name}": a path that reaches `name` in the folder open as `fd`, for the
// calls that take only a path (bind). Safe from any thread, unlike fchdir.
std::string path_in_folder(int fd, std::string_view name);

}  // namespace ovisk::platform
