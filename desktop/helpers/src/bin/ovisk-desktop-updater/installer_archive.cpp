/*
 * Extracts the single installer from an update ZIP through libzip, reading the archive only
 * through an already open InputFile by way of ArchiveSource. extract_installer opens the archive
 * with consistency checks, and find_installer walks every entry, rejecting unsafe names, links,
 * extra files and a second installer. The declared size is checked before the entry is copied into
 * a new executable file under a running SHA-256 and a bound on bytes written. The file is then
 * reopened unshared and hashed again, and it is kept and returned only when both digests match;
 * RemoveUnlessKept deletes it on every earlier failure.
 */
#include "installer_archive.h"

#include <zip.h>

#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

#include "archive_names.h"
#include "ovisk/base/text.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/paths.h"
#include "windows_update/helper_verification.h"

namespace ovisk::updater_helper {
namespace {

constexpr std::size_t kCopyBuffer = 8192;
// Unix mode bits sit in the high 16 bits of a ZIP entry's external attributes. These two values
// mask out the file type and match a symbolic link.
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
  // Copying is deleted and a moved-from owner is set to null, so Close runs exactly once for each
  // handle.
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
// This adapts zip_discard to the close signature ZipHandle expects; discarding drops the read-only
// archive without writing anything back.
int discard_archive(zip_t* archive) {
  zip_discard(archive);
  return 0;
}
using Archive = ZipHandle<zip_t, discard_archive>;
using Entry = ZipHandle<zip_file_t, zip_fclose>;

// The ZIP reader reads the archive through the file already open, never through its path again.
// The source outlives the archive that reads it.
class ArchiveSource {
 public:
  ArchiveSource(platform::InputFile& file, std::uint64_t size) : file_(file), size_(size) {
    zip_error_init(&error_);
  }
  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;
  ~ArchiveSource() { zip_error_fini(&error_); }

  // libzip calls back into this object for every command and keeps `this` as its userdata, so the
  // source must stay at this address while the archive lives.
  zip_source_t* create(zip_error_t* error) { return zip_source_function_create(&ArchiveSource::call, this, error); }
  // The system's error of a failed read, which the ZIP reader only reports as "Read error".
  std::optional<Error> take_read_error() { return std::exchange(read_error_, std::nullopt); }

 private:
  static zip_int64_t call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<ArchiveSource*>(self)->handle(data, len, cmd);
  }
  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        // Each open restarts reading at the start of the archive.
        offset_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // This reads at the tracked offset rather than through a file cursor; a short read
        // advances by what came back, and 0 signals end of data to libzip.
        auto n = file_.read_at(offset_, std::span(static_cast<char*>(data), static_cast<std::size_t>(len)));
        if (!n) {
          // The system error is kept for take_read_error, while libzip is only given ZIP_ER_READ.
          read_error_ = std::move(n.error());
          zip_error_set(&error_, ZIP_ER_READ, 0);
          return -1;
        }
        offset_ += *n;
        return static_cast<zip_int64_t>(*n);
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
        if (!st) return -1;
        zip_stat_init(st);
        // Only the size is filled in, taken from the value fixed when the source was made.
        st->size = size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_SEEK: {
        // The requested seek is checked against size_; the result is either the new offset or -1
        // with error_ set.
        zip_int64_t at = zip_source_seek_compute_offset(offset_, size_, data, len, &error_);
        if (at < 0) return -1;
        offset_ = static_cast<std::uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(offset_);
      case ZIP_SOURCE_SUPPORTS:
        // The bitmap lists just the commands handled in this switch; any other command falls to
        // the default and is refused.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  platform::InputFile& file_;
  const std::uint64_t size_;
  std::uint64_t offset_ = 0;
  zip_error_t error_;
  std::optional<Error> read_error_;
};

Result<Archive> open_archive(ArchiveSource& reader) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = reader.create(&error);
  // ZIP_CHECKCONS asks libzip to check the archive's consistency on open, and ZIP_RDONLY keeps the
  // archive unchanged.
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (!archive) {
    // A source that was created but not taken over by an archive is freed here; once
    // zip_open_from_source succeeds, the archive owns it.
    if (source) zip_source_free(source);
    // A recorded read error wins over libzip's own, which would only say that a read failed.
    Error e = reader.take_read_error().value_or(zip_error_of(&error));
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
  // Every entry is classified before anything is extracted, so a bad entry placed after the
  // installer still fails the whole archive.
  zip_int64_t count = zip_get_num_entries(archive, 0);
  std::optional<Installer> found;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    if (!raw) return fail(zip_error_of(archive));
    std::string name = raw;
    switch (classify_archive_entry_name(name)) {
      // Directory entries are skipped, so a folder entry never counts as a second root entry.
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
    // Only entries made on Unix carry a file type in these bits; a link there is refused even when
    // its name looks like an installer.
    if (opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixFileTypeMask) == kUnixSymlink) {
      return fail("NSIS updater archive cannot contain links");
    }
    // A second installer-shaped name fails here: "a.exe" followed by "b.exe" gives the
    // multiple-installers error.
    if (found) return fail("NSIS updater archive contains multiple installers");
    found = Installer{index, std::move(name)};
  }
  if (!found) return fail("NSIS updater archive contains no installer");
  return std::move(*found);
}

Error too_large(std::uint64_t max_bytes) {
  return Error("NSIS updater installer is larger than " + std::to_string(max_bytes) + " bytes");
}

// Removes the file it names when dropped, unless kept: a failed extraction leaves no partial
// installer behind.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(fs::path path) : path_(std::move(path)) {}
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  // Removal errors are swallowed because a destructor cannot report them.
  ~RemoveUnlessKept() {
    if (keep_) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  void keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

// Copies the entry into the file, at most `max_bytes`; gives the SHA-256 of what was written.
Result<std::string> copy_entry(zip_file_t* entry, platform::OutputFile& file, std::uint64_t max_bytes) {
  std::vector<char> buffer(kCopyBuffer);
  Sha256Stream written;
  std::uint64_t total = 0;
  while (true) {
    // libzip checks the entry's CRC-32 when its end is read: a mismatch fails this read.
    zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return fail(zip_error_of(entry));
    if (n == 0) break;
    // total is checked before the write, so at most max_bytes reach the file. With a max of 10 and
    // reads of 8 and then 4, the second read makes 12 and fails before it is written.
    total += static_cast<std::uint64_t>(n);
    // Counted as written, whatever the entry declares: a lying header inflates no further.
    if (total > max_bytes) return fail(too_large(max_bytes));
    const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
    OVISK_TRY(file.write(bytes));
    written.update(bytes);
  }
  // The digest covers exactly the bytes handed to write and is compared later with what the disk
  // holds.
  return to_hex(written.finish());
}

}  // namespace

Result<ExtractedInstaller> extract_installer(platform::InputFile& archive_file, const fs::path& staging_dir,
                                             std::uint64_t max_bytes) {
  // The size is read once and stays fixed for the source.
  OVISK_TRY_ASSIGN(const std::uint64_t archive_size, archive_file.size());
  ArchiveSource source(archive_file, archive_size);
  OVISK_TRY_ASSIGN(Archive archive, open_archive(source));
  OVISK_TRY_ASSIGN(Installer installer, find_installer(archive.get()));
  // Classification guarantees the name is a single root part, so target lies directly inside
  // staging_dir.
  const fs::path target = staging_dir / platform::path_from_utf8(installer.name);

  zip_stat_t declared;
  if (zip_stat_index(archive.get(), installer.index, 0, &declared) != 0) return fail(zip_error_of(archive.get()));
  // A declared size over the bound is rejected before any file exists; copy_entry still bounds
  // what is really inflated.
  if ((declared.valid & ZIP_STAT_SIZE) && declared.size > max_bytes) return fail(too_large(max_bytes));

  Entry entry(zip_fopen_index(archive.get(), installer.index, 0));
  // If a read failed inside zip_fopen_index, the system error the source kept is reported instead
  // of libzip's.
  if (!entry.get()) return fail(source.take_read_error().value_or(zip_error_of(archive.get())));
  auto file = platform::OutputFile::open(target, platform::OutputFile::Mode::kNew,
                                         platform::OutputFile::Access::kExecutable);
  if (!file) return fail(std::move(file.error()).context("create staged NSIS installer"));
  // The remover is armed only once the file has been opened, so a failed open removes nothing.
  RemoveUnlessKept partial(target);
  auto digest = copy_entry(entry.get(), *file, max_bytes);
  if (!digest) return fail(source.take_read_error().value_or(std::move(digest.error())));
  // The file is synced before it is closed, so the bytes are on disk before they are read back and
  // run.
  OVISK_TRY(file->sync());
  file->close();

  // Written through a handle that others could write too: reopened unshared, and checked to hold
  // what was written, before anything runs it.
  OVISK_TRY_ASSIGN(platform::InputFile held, platform::InputFile::open_unshared(target));
  // The hash is taken through the unshared handle, so what is checked is what that handle keeps
  // from changing.
  OVISK_TRY_ASSIGN(std::string on_disk, windows_update::sha256_file_hex(held));
  if (on_disk != *digest) return fail("staged NSIS installer changed after extraction");
  // A failure here still removes the file, because keep() comes only after this step.
  OVISK_TRY_ASSIGN(fs::path canonical, platform::canonicalize(target));
  partial.keep();
  return ExtractedInstaller{std::move(canonical), std::move(held)};
}

Result<ExtractedInstaller> extract_installer(const fs::path& archive, const fs::path& staging_dir,
                                             std::uint64_t max_bytes) {
  // The archive is opened unshared so it cannot change while it is being read.
  OVISK_TRY_ASSIGN(platform::InputFile file, platform::InputFile::open_unshared(archive));
  return extract_installer(file, staging_dir, max_bytes);
}

}  // namespace ovisk::updater_helper
