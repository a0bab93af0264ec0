#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "ovisk/base/error.h"
#include "ovisk/platform/owned_handle.h"

namespace ovisk::platform {

namespace fs = std::filesystem;

// Reads the whole file; an error carries the system's code (see `is_not_found`). The file is
// shared for reading, writing and deletion while it is read and closed at once.
Result<std::string> read_file(const fs::path& path);

// Reads a file that anyone may have put in place (the files of the user's profile) as
// `read_file` does, but refuses, without blocking on it, anything that is not a regular file (a
// FIFO, a device, a folder: "not a regular file"), and a file of more than `max_bytes`
// ("file is larger than N bytes"). A missing file is still `is_not_found`.
Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes);

// A file open for reading, shared for reading, writing and deletion; closed when dropped.
class InputFile {
 public:
  static Result<InputFile> open(const fs::path& path);
  // Opens without waiting for a peer (POSIX O_NONBLOCK) and keeps the handle only when it is a
  // regular file (checked on the handle: fstat; GetFileType).
  static Result<InputFile> open_regular(const fs::path& path);
  // Opens a regular file itself, never a link's target, and holds it against change for as long
  // as it is open. A link (on Windows any reparse point) fails (POSIX: ELOOP), anything else that
  // is not a regular file fails with "not a regular file", without blocking on it.
  // Windows: shared for reading only, so no other handle can write, rename or delete it; an open
  // that would conflict with a handle that already writes it fails (a sharing violation).
  // POSIX: nothing stops a writer, but the descriptor keeps reading the file it opened whatever
  // the path names later.
  static Result<InputFile> open_unshared(const fs::path& path);

  InputFile(InputFile&&) noexcept = default;
  InputFile& operator=(InputFile&&) noexcept = default;

  // Reads up to `out.size()` bytes; 0 at the end of the file.
  Result<std::size_t> read(std::span<char> out);
  // Reads up to `out.size()` bytes at `offset`; 0 at or past the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out);
  Result<std::uint64_t> size();
  void close();

 private:
  InputFile() = default;
  OwnedHandle handle_;
};

// Creates the folder and its missing parents; an existing folder is fine.
Result<void> create_dir_all(const fs::path& path);

// A file open for writing, with one owner; closed when dropped.
class OutputFile {
 public:
  // Others may read, write and delete the file while it is open.
  enum class Mode {
    kTruncate,  // create or truncate (follows a link: only for files of the program's own)
    // Create a new file: an existing entry of that name, a link included (even a dangling one),
    // is an error (O_CREAT | O_EXCL | O_NOFOLLOW; CREATE_NEW, a reparse point not followed).
    kNew,
    // Remove an existing entry of that name first (a link itself, never its target), then
    // create a new file as kNew does; when the entry cannot be removed, the open fails.
    kNewRemovingLeftover,
  };
  enum class Access {
    kRegular,     // POSIX mode 0644
    kExecutable,  // POSIX mode 0700: a program only its owner runs
  };
  static Result<OutputFile> open(const fs::path& path, Mode mode,
                                 Access access = Access::kRegular);

  OutputFile(OutputFile&&) noexcept = default;
  OutputFile& operator=(OutputFile&&) noexcept = default;

  Result<void> write(std::string_view bytes);
  // Flushes the file's data to the disk (FlushFileBuffers, fsync).
  Result<void> sync();
  void close();
  bool is_open() const;

 private:
  OutputFile() = default;
  OwnedHandle handle_;
};

// Moves `source` over `target`, replacing it, written through to the disk (Windows: MoveFileExW
// with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH; POSIX: rename, then the folder synced).
// The error carries the system's code.
Result<void> replace_file(const fs::path& source, const fs::path& target);

// `replace_file` for a file that other programs read: Windows refuses the move while another
// handle has the target open, if only for a moment (a reader, an indexer, a virus scanner), so a
// sharing conflict (`is_sharing_conflict`) is tried again, every 10 ms for about a second. The
// error is the last attempt's.
Result<void> replace_shared_file(const fs::path& source, const fs::path& target);

// Flushes a folder's entries to disk; best effort, failures are ignored.
void sync_directory(const fs::path& dir);

}  // namespace ovisk::platform
