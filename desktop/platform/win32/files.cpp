#include "ovisk/platform/files.h"

#include <windows.h>

#include <utility>

#include "ovisk/platform/os_error.h"

namespace ovisk::platform {

Result<InputFile> InputFile::open(const fs::path& path) {
  // Full sharing: a reader never stops a writer from replacing or deleting the file.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  InputFile f;
  f.handle_.reset(h);
  return f;
}

Result<InputFile> InputFile::open_regular(const fs::path& path) {
  // Opening never waits here (a pipe's name fails at once when no instance is free; a folder
  // needs FILE_FLAG_BACKUP_SEMANTICS); the handle is then kept only for a file on disk: a pipe,
  // a console or another device would block reads.
  OVISK_TRY_ASSIGN(InputFile f, open(path));
  if (GetFileType(static_cast<HANDLE>(f.handle_.get())) != FILE_TYPE_DISK) return fail("not a regular file");
  return f;
}

Result<InputFile> InputFile::open_unshared(const fs::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened itself, then refused below.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  InputFile f;
  f.handle_.reset(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fail(last_os_error());
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY) ||
      GetFileType(h) != FILE_TYPE_DISK) {
    return fail("not a regular file");
  }
  return f;
}

Result<std::size_t> InputFile::read(std::span<char> out) {
  DWORD chunk = out.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(out.size());
  DWORD n = 0;
  if (!ReadFile(static_cast<HANDLE>(handle_.get()), out.data(), chunk, &n, nullptr)) {
    return fail(last_os_error());
  }
  return static_cast<std::size_t>(n);
}

Result<std::size_t> InputFile::read_at(std::uint64_t offset, std::span<char> out) {
  DWORD chunk = out.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(out.size());
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!ReadFile(static_cast<HANDLE>(handle_.get()), out.data(), chunk, &n, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail(last_os_error());
  }
  return static_cast<std::size_t>(n);
}

Result<std::uint64_t> InputFile::size() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(static_cast<HANDLE>(handle_.get()), &size)) return fail(last_os_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

void InputFile::close() {
  handle_.reset();
}

namespace {

bool is_folder(const fs::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// CreateDirectoryW from the first missing folder down, so that a failure reports
// GetLastError's code (std::filesystem on mingw reports C library errno values instead).
Result<void> create_dir_all(const fs::path& path) {
  if (is_folder(path)) return {};
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return fail(os_error(ERROR_ALREADY_EXISTS));  // a file where the folder belongs
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) OVISK_TRY(create_dir_all(parent));
  if (!CreateDirectoryW(path.c_str(), nullptr)) {
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS && is_folder(path)) return {};  // made meanwhile
    return fail(os_error(static_cast<long>(error)));
  }
  return {};
}

Result<OutputFile> OutputFile::open(const fs::path& path, Mode mode, Access) {
  // DeleteFileW removes a link itself, never its target; what it cannot remove makes the
  // CREATE_NEW below fail.
  if (mode == Mode::kNewRemovingLeftover) (void)DeleteFileW(path.c_str());
  // FILE_FLAG_OPEN_REPARSE_POINT: with CREATE_NEW, an existing link is an existing file.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         mode == Mode::kTruncate ? CREATE_ALWAYS : CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL |
                             (mode == Mode::kTruncate ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  OutputFile f;
  f.handle_.reset(h);
  return f;
}

Result<void> OutputFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!::WriteFile(static_cast<HANDLE>(handle_.get()), bytes.data(), chunk, &n, nullptr)) {
      return fail(last_os_error());
    }
    bytes.remove_prefix(n);
  }
  return {};
}

Result<void> OutputFile::sync() {
  if (!FlushFileBuffers(handle_.get())) return fail(last_os_error());
  return {};
}

void OutputFile::close() {
  handle_.reset();
}

bool OutputFile::is_open() const { return static_cast<bool>(handle_); }

Result<void> replace_file(const fs::path& source, const fs::path& target) {
  if (!MoveFileExW(source.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(last_os_error());
  }
  return {};
}

void sync_directory(const fs::path& dir) {
  HANDLE h = CreateFileW(dir.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  (void)FlushFileBuffers(h);
  CloseHandle(h);
}

}  // namespace ovisk::platform
