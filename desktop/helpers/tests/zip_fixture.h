#pragma once

// Builds update archives for the tests.

#include <filesystem>
#include <string>
#include <vector>

namespace ovisk::updater_helper::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  enum class Kind { kFile, kDirectory, kUnixLink } kind = Kind::kFile;
  bool stored = false;  // else Deflate
};

// Writes a ZIP file with the entries in order, the test failing when it cannot.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

}  // namespace ovisk::updater_helper::testing
