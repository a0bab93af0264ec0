#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "ovisk/base/error.h"

namespace ovisk::platform {

namespace fs = std::filesystem;

// Reads the whole file; an error carries the system's code (see `is_not_found`).
Result<std::string> read_file(const fs::path& path);

// Creates the folder and its missing parents; an existing folder is fine.
Result<void> create_dir_all(const fs::path& path);

// A file open for writing, with one owner; closed when dropped.
class OutputFile {
 public:
  enum class Mode {
    kTruncate,  // create or truncate; others may read, write and delete meanwhile
    kNew,       // create a new file; an existing one is an error
  };
  static Result<OutputFile> open(const fs::path& path, Mode mode);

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
