#include "windows_update/remove_tree.h"

#include <windows.h>

#include <string>
#include <vector>

#include "ovisk/platform/os_error.h"

namespace ovisk::windows_update {
namespace {

bool is_gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

Result<void> check(BOOL ok) {
  if (ok) return {};
  DWORD code = GetLastError();
  if (is_gone(code)) return {};
  return fail(platform::os_error(static_cast<long>(code)));
}

Result<void> remove_entry(const std::wstring& path, DWORD attributes);

struct Entry {
  std::wstring name;
  DWORD attributes;
};

Result<std::vector<Entry>> list_entries(const std::wstring& dir) {
  std::vector<Entry> entries;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (is_gone(code) || code == ERROR_NO_MORE_FILES) return entries;
    return fail(platform::os_error(static_cast<long>(code)));
  }
  do {
    std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") entries.push_back({std::move(name), data.dwFileAttributes});
  } while (FindNextFileW(find, &data));
  DWORD code = GetLastError();
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return fail(platform::os_error(static_cast<long>(code)));
  return entries;
}

Result<void> remove_entry(const std::wstring& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    (void)SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  // A reparse point (link, junction) goes as itself: RemoveDirectoryW on a directory link
  // removes the link, not its target.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return check(RemoveDirectoryW(path.c_str()));
    return check(DeleteFileW(path.c_str()));
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return check(DeleteFileW(path.c_str()));
  OVISK_TRY_ASSIGN(std::vector<Entry> entries, list_entries(path));
  for (const Entry& entry : entries) OVISK_TRY(remove_entry(path + L"\\" + entry.name, entry.attributes));
  return check(RemoveDirectoryW(path.c_str()));
}

}  // namespace

Result<void> remove_tree_without_links(const fs::path& parent, const fs::path& name) {
  std::wstring path = (parent / name).native();
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (is_gone(code)) return {};
    return fail(platform::os_error(static_cast<long>(code)));
  }
  return remove_entry(path, attributes);
}

}  // namespace ovisk::windows_update
