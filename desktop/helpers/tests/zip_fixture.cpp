#include "zip_fixture.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <string>

namespace ovisk::updater_helper::testing {

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  if (entries.empty()) {
    // libzip writes no file for an archive without entries: only the end record.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string("PK\x05\x06", 4) << std::string(18, '\0');
    ASSERT_TRUE(out.good());
    return;
  }
  int error = 0;
  zip_t* archive = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << "zip_open " << error;
  for (const ZipEntry& entry : entries) {
    zip_int64_t index;
    if (entry.kind == ZipEntry::Kind::kDirectory) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      ASSERT_NE(source, nullptr);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    }
    ASSERT_GE(index, 0) << zip_strerror(archive);
    if (entry.stored) {
      ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0), 0);
    }
    if (entry.kind == ZipEntry::Kind::kUnixLink) {
      ASSERT_EQ(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                                 ZIP_OPSYS_UNIX, 0120777u << 16),
                0);
    }
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

}  // namespace ovisk::updater_helper::testing
