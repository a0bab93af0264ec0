#pragma once

// Builds update archives for the tests.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovisk::updater_helper::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  enum class Kind { kFile, kDirectory, kUnixLink } kind = Kind::kFile;
  bool stored = false;  // else Deflate
  // The uncompressed size that the entry's headers claim, in place of its true size.
  std::optional<std::uint32_t> declared_size{};
};

// Writes a ZIP file with the entries in order, the test failing when it cannot.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

}  // namespace ovisk::updater_helper::testing
