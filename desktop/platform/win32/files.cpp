#include "ovisk/platform/files.h"

#include <windows.h>

#include <system_error>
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
  f.handle_ = h;
  return f;
}

InputFile::InputFile(InputFile&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}
InputFile::~InputFile() { close(); }

Result<std::size_t> InputFile::read(std::span<char> out) {
  DWORD chunk = out.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(out.size());
  DWORD n = 0;
  if (!ReadFile(static_cast<HANDLE>(handle_), out.data(), chunk, &n, nullptr)) {
    return fail(last_os_error());
  }
  return static_cast<std::size_t>(n);
}

void InputFile::close() {
  if (handle_) CloseHandle(std::exchange(handle_, nullptr));
}

Result<void> create_dir_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    // libstdc++ reports Win32 errors in the system category with their own codes.
    return fail(os_error(ec.value()));
  }
  if (!fs::is_directory(path, ec)) return fail(os_error(ERROR_ALREADY_EXISTS));
  return {};
}

Result<OutputFile> OutputFile::open(const fs::path& path, Mode mode, Access) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         mode == Mode::kNew ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  OutputFile f;
  f.handle_ = h;
  return f;
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}
OutputFile::~OutputFile() { close(); }

Result<void> OutputFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!::WriteFile(static_cast<HANDLE>(handle_), bytes.data(), chunk, &n, nullptr)) {
      return fail(last_os_error());
    }
    bytes.remove_prefix(n);
  }
  return {};
}

Result<void> OutputFile::sync() {
  if (!FlushFileBuffers(handle_)) return fail(last_os_error());
  return {};
}

void OutputFile::close() {
  if (handle_) CloseHandle(std::exchange(handle_, nullptr));
}

bool OutputFile::is_open() const { return handle_ != nullptr; }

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
