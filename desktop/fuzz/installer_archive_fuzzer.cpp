// The installer out of a downloaded update archive, through libzip on real files: every archive
// gets an answer, nothing lands outside the staging folder, and at most one file lands in it: the
// installer that was named, a regular file.

#include <cstdio>
#include <filesystem>

#include "bin/ovisk-desktop-updater/installer_archive.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;
using ovisk::fuzz::require;

namespace {

void write_bytes(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  require(f != nullptr, "the input can be stored", path.string());
  require(size == 0 || std::fwrite(data, 1, size, f) == size, "the input can be stored", path.string());
  std::fclose(f);
}

std::size_t count_entries(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The archive sits beside the staging folder, and both under a folder of their own: anything
  // else appearing there, or further up, got out.
  static const fs::path root = ovisk::fuzz::scratch_dir() / "installer-archive";
  static const fs::path outer = root / "outer";
  static const fs::path archive = outer / "update.nsis.zip";
  static const fs::path staging = outer / "staging";
  static const bool made = fs::create_directories(staging);
  (void)made;

  write_bytes(archive, data, size);
  auto installer = ovisk::updater_helper::extract_installer(archive, staging);

  require(count_entries(root) == 1 + count_entries(outer), "nothing is written beside the archive's folder");
  require(count_entries(outer) == 2 + count_entries(staging), "nothing is written beside the staging folder");
  const std::size_t staged = count_entries(staging);
  require(staged <= 1, "at most one file is staged");
  if (installer) {
    require(staged == 1, "an extracted installer is in the staging folder");
    require(installer->path.parent_path() == fs::canonical(staging), "the installer is right in the staging folder",
            installer->path.string());
    require(fs::is_regular_file(fs::symlink_status(installer->path)), "the installer is a regular file",
            installer->path.string());
  }
  for (const auto& entry : fs::directory_iterator(staging)) fs::remove_all(entry.path());
  return 0;
}
