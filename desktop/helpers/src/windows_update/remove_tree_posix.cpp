#include "windows_update/remove_tree.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "ovisk/platform/os_error.h"

namespace ovisk::windows_update {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Error os_error_now() { return platform::last_os_error(); }

Result<std::vector<std::string>> list_entries(int dir_fd) {
  // fdopendir takes its descriptor over: hand it a copy.
  int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(os_error_now());
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    Error e = os_error_now();
    ::close(copy);
    return fail(std::move(e));
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return fail(platform::os_error(read_errno));
  return names;
}

// Removes the entry `name` of the open folder `parent_fd`.
Result<void> remove_entry(int parent_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(os_error_now());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error_now());
    return {};
  }
  // O_NOFOLLOW: a folder replaced by a link since the fstatat fails here instead of being entered.
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return fail(os_error_now());
  }
  Fd dir(fd);
  // Entries are listed first and removed afterwards: readdir is undefined while entries go.
  OVISK_TRY_ASSIGN(std::vector<std::string> names, list_entries(dir.get()));
  for (const std::string& child : names) OVISK_TRY(remove_entry(dir.get(), child));
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fail(os_error_now());
  }
  return {};
}

}  // namespace

Result<void> remove_tree_without_links(const fs::path& parent, const fs::path& name) {
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return fail(os_error_now());
  }
  Fd parent_fd(fd);
  return remove_entry(parent_fd.get(), name.native());
}

}  // namespace ovisk::windows_update
