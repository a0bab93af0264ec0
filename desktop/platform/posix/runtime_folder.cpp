/*
 * Opens a folder that must be a real directory, owned by the effective user and not writable by
 * group or others, and records the absolute path it resolves to through /proc.
 * open_user_runtime_folder tries XDG_RUNTIME_DIR first without creating it, then falls back to
 * /tmp/ovisk-<euid>, creating that with mode 0700. Either choice must leave room for a name of
 * room bytes plus one more byte inside sockaddr_un's sun_path. path_in_folder then names entries
 * through the held descriptor rather than through the recorded path.
 */
#include "ovisk/platform/posix/runtime_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "ovisk/platform/environment.h"
#include "ovisk/platform/os_error.h"

namespace ovisk::platform {

Result<RuntimeFolder> open_private_folder(const std::string& path, bool create) {
  const std::string refused = path + " is not a private folder of this user";
  // A relative path is refused outright, so the result never depends on the current directory.
  if (path.empty() || path.front() != '/') return fail(refused);
  // An existing entry is not an error here: whoever made it, the checks made on the opened
  // descriptor decide whether it is accepted.
  if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(last_os_error().context("create " + path));
  }
  // O_NOFOLLOW makes a symlink in the last component fail with ELOOP, and O_DIRECTORY makes a
  // plain file fail with ENOTDIR. Both are reported as refusals rather than as OS errors.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(refused);
    return fail(last_os_error().context("open " + path));
  }
  RuntimeFolder folder;
  // The folder owns the descriptor from here on, so every early return below closes it.
  folder.fd.reset(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error().context("inspect " + path));
  // Read and search bits for others are allowed, as with mode 0755, but any group or other write
  // bit refuses the folder, sticky bit or not.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(refused);
  }
  char resolved[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), resolved, sizeof resolved);
  // readlink does not add a terminator. A result that fills the whole buffer may be cut short, so
  // it is treated as too long.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof resolved || resolved[0] != '/') {
    return fail((n < 0 ? last_os_error() : os_error(ENAMETOOLONG)).context("resolve " + path));
  }
  folder.path.assign(resolved, static_cast<std::size_t>(n));
  return folder;
}

Result<RuntimeFolder> open_user_runtime_folder(std::size_t room) {
  // For example, a 40-byte folder path with room 20 needs 40 + 20 + 1 = 61 bytes, which must not
  // exceed the size of sun_path.
  auto fits = [room](const RuntimeFolder& f) { return f.path.size() + room + 1 <= sizeof(sockaddr_un{}.sun_path); };
  if (auto runtime = get_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    // One that fails a check is passed over, not an error: the fallback serves instead.
    if (auto folder = open_private_folder(*runtime, false); folder && fits(*folder)) return std::move(*folder);
  }
  // The fallback is created when missing, and any failure to create or check it is returned to the
  // caller.
  OVISK_TRY_ASSIGN(RuntimeFolder folder, open_private_folder("/tmp/ovisk-" + std::to_string(::geteuid()), true));
  // There is no further place to try, so a fallback that is too long is an error.
  if (!fits(folder)) return fail(os_error(ENAMETOOLONG));
  return folder;
}

std::string path_in_folder(int fd, std::string_view name) {
  // Going through /proc/self/fd makes the name resolve inside the folder that was checked, even if
  // that folder's path has since been renamed.
  return "/proc/self/fd/" + std::to_string(fd) + "/" + std::string(name);
}

}  // namespace ovisk::platform
