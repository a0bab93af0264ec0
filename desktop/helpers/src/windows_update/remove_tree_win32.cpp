#include "windows_update/remove_tree.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ovisk/platform/os_error.h"
#include "ovisk/platform/owned_handle.h"
#include "ovisk/platform/paths.h"

namespace ovisk::windows_update {
namespace {

using platform::OwnedHandle;

bool is_gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

Error last_error() { return platform::last_os_error(); }

// Opens the entry itself (FILE_FLAG_OPEN_REPARSE_POINT: a link or junction is never followed);
// an empty handle when it is gone.
Result<OwnedHandle> open_entry(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(),
                         DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (is_gone(GetLastError())) return OwnedHandle();
    return fail(last_error());
  }
  return OwnedHandle(h);
}

Result<std::wstring> final_path(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail(last_error());
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);
  }
}

bool same_path(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

// The folder's entries, listed through its open handle.
Result<std::vector<std::wstring>> list_names(HANDLE dir) {
  std::vector<std::wstring> names;
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));  // 8-byte aligned records
  FILE_INFO_BY_HANDLE_CLASS what = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(dir, what, buffer.data(), static_cast<DWORD>(buffer.size() * 8))) {
    what = FileIdBothDirectoryInfo;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (std::size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
      std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(std::move(name));
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  if (GetLastError() != ERROR_NO_MORE_FILES) return fail(last_error());
  return names;
}

// Marks the open entry for deletion; it goes when its last handle closes. A read-only file loses
// that attribute first: Windows refuses to delete it otherwise.
Result<void> delete_open(HANDLE h, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic{};  // zero times: unchanged
    basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    (void)SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) {
    return fail(last_error());
  }
  return {};
}

// Removes the entry open in `h`, which must still be `expected` (its parent's real path and its
// name): whatever was swapped in since it was listed, a junction or a folder moved in from
// elsewhere, is refused instead of entered.
Result<void> remove_open(HANDLE h, const std::wstring& expected) {
  OVISK_TRY_ASSIGN(std::wstring real, final_path(h));
  if (!same_path(real, expected)) return fail(kRemoveTreeOutside);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fail(last_error());
  // A reparse point (link, junction) goes as itself, never entered.
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                      !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if (folder) {
    // Entries are listed first and removed afterwards; each is closed, and so gone, before the
    // folder itself goes.
    OVISK_TRY_ASSIGN(std::vector<std::wstring> names, list_names(h));
    for (const std::wstring& name : names) {
      const std::wstring path = real + L"\\" + name;
      OVISK_TRY_ASSIGN(OwnedHandle child, open_entry(path));
      if (child) OVISK_TRY(remove_open(child.get(), path));
    }
  }
  return delete_open(h, info.dwFileAttributes);
}

}  // namespace

Result<void> remove_tree_without_links(const fs::path& parent, const fs::path& name) {
  auto real_parent = platform::canonicalize(parent);
  if (!real_parent) {
    if (platform::is_not_found(real_parent.error())) return {};
    return fail(std::move(real_parent.error()));
  }
  const std::wstring path = real_parent->native() + L"\\" + name.native();
  OVISK_TRY_ASSIGN(OwnedHandle root, open_entry(path));
  if (!root) return {};
  return remove_open(root.get(), path);
}

}  // namespace ovisk::windows_update
