#include "installer_archive.h"

#include <zip.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive_names.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/paths.h"

namespace ovisk::updater_helper {
namespace {

constexpr std::size_t kCopyBuffer = 8192;
constexpr std::uint32_t kUnixFileTypeMask = 0xF000;
constexpr std::uint32_t kUnixSymlink = 0xA000;

Error zip_error_of(zip_error_t* error) { return Error(zip_error_strerror(error)); }
Error zip_error_of(zip_t* archive) { return zip_error_of(zip_get_error(archive)); }
Error zip_error_of(zip_file_t* file) { return zip_error_of(zip_file_get_error(file)); }

// Owners that close the archive and its open entry on every path.
template <class T, int (*Close)(T*)>
class ZipHandle {
 public:
  explicit ZipHandle(T* p = nullptr) : p_(p) {}
  ZipHandle(ZipHandle&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ZipHandle(const ZipHandle&) = delete;
  ZipHandle& operator=(const ZipHandle&) = delete;
  ~ZipHandle() {
    if (p_) Close(p_);
  }
  T* get() const { return p_; }

 private:
  T* p_;
};
int discard_archive(zip_t* archive) {
  zip_discard(archive);
  return 0;
}
using Archive = ZipHandle<zip_t, discard_archive>;
using Entry = ZipHandle<zip_file_t, zip_fclose>;

Result<Archive> open_archive(const fs::path& path) {
  // The system's error for an archive that cannot be opened at all.
  OVISK_TRY(platform::InputFile::open(path));
  zip_error_t error;
  zip_error_init(&error);
#ifdef _WIN32
  zip_source_t* source = zip_source_win32w_create(path.c_str(), 0, -1, &error);
#else
  zip_source_t* source = zip_source_file_create(path.c_str(), 0, -1, &error);
#endif
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (!archive) {
    if (source) zip_source_free(source);
    Error e = zip_error_of(&error);
    zip_error_fini(&error);
    return fail(std::move(e).context("open NSIS updater archive"));
  }
  zip_error_fini(&error);
  return Archive(archive);
}

struct Installer {
  zip_uint64_t index;
  std::string name;
};

Result<Installer> find_installer(zip_t* archive) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  std::optional<Installer> found;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    if (!raw) return fail(zip_error_of(archive));
    std::string name = raw;
    switch (classify_archive_entry_name(name)) {
      case ArchiveEntryKind::kDirectory: continue;
      case ArchiveEntryKind::kUnsafe: return fail("updater archive contains an unsafe path");
      case ArchiveEntryKind::kNotInstaller:
        return fail("NSIS updater archive must contain only one root executable");
      case ArchiveEntryKind::kInstaller: break;
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
      return fail(zip_error_of(archive));
    }
    if (opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixFileTypeMask) == kUnixSymlink) {
      return fail("NSIS updater archive cannot contain links");
    }
    if (found) return fail("NSIS updater archive contains multiple installers");
    found = Installer{index, std::move(name)};
  }
  if (!found) return fail("NSIS updater archive contains no installer");
  return std::move(*found);
}

}  // namespace

Result<fs::path> extract_installer(const fs::path& archive_path, const fs::path& staging_dir) {
  OVISK_TRY_ASSIGN(Archive archive, open_archive(archive_path));
  OVISK_TRY_ASSIGN(Installer installer, find_installer(archive.get()));
  const fs::path target = staging_dir / platform::path_from_utf8(installer.name);

  Entry entry(zip_fopen_index(archive.get(), installer.index, 0));
  if (!entry.get()) return fail(zip_error_of(archive.get()));
  auto file = platform::OutputFile::open(target, platform::OutputFile::Mode::kNew,
                                         platform::OutputFile::Access::kExecutable);
  if (!file) return fail(std::move(file.error()).context("create staged NSIS installer"));
  std::vector<char> buffer(kCopyBuffer);
  while (true) {
    // libzip checks the entry's CRC-32 when its end is read: a mismatch fails this read.
    zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) return fail(zip_error_of(entry.get()));
    if (n == 0) break;
    OVISK_TRY(file->write(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
  OVISK_TRY(file->sync());
  OVISK_TRY_ASSIGN(fs::path canonical, platform::canonicalize(target));
  file->close();
  return canonical;
}

}  // namespace ovisk::updater_helper
