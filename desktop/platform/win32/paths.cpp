/*
 * Converts paths between the native wide form and UTF-8, resolves a path to its final normalized
 * form, and finds the profile folder, the local application-data folder and the running program.
 * path_to_utf8 returns nothing when the strict conversion refuses a path, while path_display and
 * path_text always return text.
 */
#include "ovisk/platform/paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "ovisk/base/text.h"
#include "ovisk/platform/os_error.h"
#include "ovisk/platform/win32/wide.h"

namespace ovisk::platform {

std::optional<std::string> path_to_utf8(const fs::path& path) {
  std::string out;
  if (!win32::narrow_strict(path.native(), out)) return std::nullopt;
  return out;
}

std::string path_display(const fs::path& path) {
  return to_valid_utf8(win32::narrow(path.native()));
}

std::string path_text(const fs::path& path) { return win32::narrow(path.native()); }

fs::path path_from_utf8(std::string_view text) { return fs::path(win32::widen(text)); }

Result<fs::path> canonicalize(const fs::path& path) {
  // Access 0 with backup semantics opens folders as well as files, and full sharing keeps the open
  // from blocking other users.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    // When the buffer is too small, the return is the size needed including the null; a return
    // smaller than the buffer is the finished length.
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      Error e = last_os_error();
      CloseHandle(h);
      return fail(std::move(e));
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  CloseHandle(h);
  return fs::path(buf);
}

namespace {

Result<fs::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  if (FAILED(hr)) {
    // The returned memory is freed even when the call fails.
    if (raw) CoTaskMemFree(raw);
    return fail(os_error(static_cast<long>(hr)));
  }
  fs::path out(raw);
  CoTaskMemFree(raw);
  return out;
}

}  // namespace

Result<fs::path> local_app_data_dir() { return known_folder(FOLDERID_LocalAppData); }

Result<fs::path> home_dir() { return known_folder(FOLDERID_Profile); }

Result<fs::path> current_exe() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    // A buffer that is too small is filled and its full size is returned, so the buffer doubles,
    // for example from 260 to 520, until the return is smaller.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(last_os_error().context("locate the running program"));
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<fs::path> resource_dir() {
  OVISK_TRY_ASSIGN(fs::path exe, current_exe());
  // Resources are looked up in the running program's folder.
  return exe.parent_path();
}

fs::path plain_path(const fs::path& path) {
  const std::wstring& text = path.native();
  if (text.size() >= 7 && text.starts_with(L"\\\\?\\") && text[5] == L':' && text[6] == L'\\') {
    return fs::path(text.substr(4));
  }
  // "\\?\UNC\server\share" keeps "\server\share" and gains a leading backslash, giving
  // "\\server\share".
  if (text.starts_with(L"\\\\?\\UNC\\")) return fs::path(L"\\" + text.substr(7));
  return path;
}

}  // namespace ovisk::platform
