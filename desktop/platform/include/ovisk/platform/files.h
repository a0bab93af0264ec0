#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "ovisk/base/error.h"

namespace ovisk::platform {

namespace fs = std::filesystem;

// Reads the whole file; an error carries the system's code (see `is_not_found`). The file is
// shared for reading, writing and deletion while it is read and closed at once.
Result<std::string> read_file(const fs::path& path);

// A file open for reading, shared for reading, writing and deletion; closed when dropped.
class InputFile {
 public:
  static Result<InputFile> open(const fs::path& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Reads up to `out.size()` bytes; 0 at the end of the file.
  Result<std::size_t> read(std::span<char> out);
  void close();

 private:
  InputFile() = default;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Creates the folder and its missing parents; an existing folder is fine.
Result<void> create_dir_all(const fs::path& path);

// A file open for writing, with one owner; closed when dropped.
class OutputFile {
 public:
  enum class Mode {
    kTruncate,  // create or truncate; others may read, write and delete meanwhile
    kNew,       // create a new file; an existing one is an error
  };
  enum class Access {
    kRegular,     // POSIX mode 0644
    kExecutable,  // POSIX mode 0700: a program only its owner runs
  };
  static Result<OutputFile> open(const fs::path& path, Mode mode,
                                 Access access = Access::kRegular);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  Result<void> write(std::string_view bytes);
  // Flushes the file's data to the disk (FlushFileBuffers, fsync).
  Result<void> sync();
  void close();
  bool is_open() const;

 private:
  OutputFile() = default;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Moves `source` over `target`, replacing it, written through to the disk (Windows: MoveFileExW
// with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH; POSIX: rename, then the folder synced).
// The error carries the system's code.
Result<void> replace_file(const fs::path& source, const fs::path& target);

// Flushes a folder's entries to disk; best effort, failures are ignored.
void sync_directory(const fs::path& dir);

}  // namespace ovisk::platform
