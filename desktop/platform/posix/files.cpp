/*
 * Wraps plain descriptors for whole-file work. InputFile reads sequentially or at offsets,
 * OutputFile creates or truncates and writes, and replace_file renames one file over another and
 * then syncs the folder so the new entry reaches the disk.
 */
#include "ovisk/platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "ovisk/platform/os_error.h"

namespace ovisk::platform {

// Opens any kind of file, unlike open_regular below, which refuses everything but a regular file.
Result<InputFile> InputFile::open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  InputFile f;
  f.handle_.reset(fd);
  return f;
}

namespace {

// O_NONBLOCK: opening a FIFO would otherwise wait for a writer. O_NOCTTY: a terminal never
// becomes the controlling one.
Result<OwnedHandle> open_regular_fd(const fs::path& path, int extra_flags) {
  OwnedHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags));
  if (!fd) return fail(last_os_error());
  struct stat st {};
  // The type is checked on the descriptor already open, so it describes the very file that will be
  // read.
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return fd;
}

}  // namespace

Result<InputFile> InputFile::open_regular(const fs::path& path) {
  InputFile f;
  OVISK_TRY_ASSIGN(f.handle_, open_regular_fd(path, 0));
  return f;
}

Result<InputFile> InputFile::open_unshared(const fs::path& path) {
  InputFile f;
  // O_NOFOLLOW makes a symbolic link as the last part of the path fail to open.
  OVISK_TRY_ASSIGN(f.handle_, open_regular_fd(path, O_NOFOLLOW));
  return f;
}

Result<std::size_t> InputFile::read(std::span<char> out) {
  while (true) {
    // A short count is possible, and 0 means the end of the file.
    ssize_t n = ::read(handle_.get(), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_os_error());
  }
}

Result<std::size_t> InputFile::read_at(std::uint64_t offset, std::span<char> out) {
  while (true) {
    // pread leaves the file offset unchanged, so it does not disturb sequential read calls.
    ssize_t n = ::pread(handle_.get(), out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_os_error());
  }
}

Result<std::uint64_t> InputFile::size() {
  struct stat st {};
  if (::fstat(handle_.get(), &st) != 0) return fail(last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

void InputFile::close() {
  handle_.reset();
}

Result<void> create_dir_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(os_error(ec.value()));
  // An existing path that is not a folder is reported as EEXIST.
  if (!fs::is_directory(path, ec)) return fail(os_error(EEXIST));
  return {};
}

Result<OutputFile> OutputFile::open(const fs::path& path, Mode mode, Access access) {
  // unlink removes a link, never its target; a folder stays and makes the open below fail.
  if (mode == Mode::kNewRemovingLeftover) (void)::unlink(path.c_str());
  // kTruncate opens an existing file and follows links. The other modes add O_EXCL|O_NOFOLLOW, so
  // anything already at the path makes the open fail. The umask can narrow either mode.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::kTruncate ? O_TRUNC : O_EXCL | O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags, access == Access::kExecutable ? 0700 : 0644);
  if (fd < 0) return fail(last_os_error());
  OutputFile f;
  f.handle_.reset(fd);
  return f;
}

Result<void> OutputFile::write(std::string_view bytes) {
  // write may take only part of the bytes, so the loop continues from where the last call stopped.
  while (!bytes.empty()) {
    ssize_t n = ::write(handle_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> OutputFile::sync() {
  if (::fsync(handle_.get()) != 0) return fail(last_os_error());
  return {};
}

void OutputFile::close() {
  handle_.reset();
}

bool OutputFile::is_open() const { return static_cast<bool>(handle_); }

// rename replaces the target in one step but fails with EXDEV across file systems.
Result<void> replace_file(const fs::path& source, const fs::path& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) return fail(last_os_error());
  // rename is atomic; the folder's entry reaches the disk with the folder's own sync.
  sync_directory(target.has_parent_path() ? target.parent_path() : fs::path("."));
  return {};
}

// Best effort: a folder that cannot be opened is simply not synced.
void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace ovisk::platform
