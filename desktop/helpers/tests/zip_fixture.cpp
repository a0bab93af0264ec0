/*
 * Writes test ZIP archives with libzip, adding entries in order and deflating them unless they are
 * marked stored. Link entries get Unix symlink mode bits in their external attributes. After
 * zip_close, each entry with declared_size has the file reread and the uncompressed size patched
 * in both its local header and its central directory record, so that the headers claim a size the
 * data does not have. An empty entry list bypasses libzip and writes only an
 * end-of-central-directory record.
 */
#include "zip_fixture.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <iterator>
#include <string>

namespace ovisk::updater_helper::testing {

namespace {

// Writes the value little-endian, as ZIP headers store it.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
std::uint16_t get_u16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Rewrites the uncompressed size of the entry `name` in its local header and its central
// directory record, which must agree.
void claim_size(const std::filesystem::path& path, const std::string& name, std::uint32_t size) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Header {
    std::string signature;
    std::size_t name_length_at, name_at, size_at;
  };
  // Offsets from the ZIP format: a local header has its name length at 26, its name at 30 and its
  // uncompressed size at 22; a central record has them at 28, 46 and 24.
  const Header headers[] = {{std::string("PK\x03\x04", 4), 26, 30, 22}, {std::string("PK\x01\x02", 4), 28, 46, 24}};
  for (const Header& h : headers) {
    int patched = 0;
    // Every occurrence of the signature is tried, since entry data may contain it too. A hit
    // counts only when the name stored at the header's name offset equals `name`, and each kind of
    // header must be patched exactly once.
    for (std::size_t at = bytes.find(h.signature); at != std::string::npos; at = bytes.find(h.signature, at + 1)) {
      if (at + h.name_at > bytes.size()) break;
      if (bytes.compare(at + h.name_at, get_u16(bytes, at + h.name_length_at), name) != 0) continue;
      put_u32(bytes, at + h.size_at, size);
      ++patched;
    }
    ASSERT_EQ(patched, 1) << name;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good());
}

}  // namespace

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  if (entries.empty()) {
    // libzip writes no file for an archive without entries: only the end record.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The end record's 18 remaining bytes are all zero: no disks, no entries, no directory size or
    // offset, and no comment.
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
      // With freep 0 the source reads entry.data in place rather than copying it, so the entries
      // must outlive zip_close, which is when libzip reads them.
      zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      ASSERT_NE(source, nullptr);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    }
    ASSERT_GE(index, 0) << zip_strerror(archive);
    if (entry.stored) {
      ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0), 0);
    }
    if (entry.kind == ZipEntry::Kind::kUnixLink) {
      // The upper 16 bits carry the Unix mode: 0120777 marks a symlink with all permission bits
      // set, and the entry's data is its target.
      ASSERT_EQ(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                                 ZIP_OPSYS_UNIX, 0120777u << 16),
                0);
    }
  }
  // Sizes are patched only after close, because libzip writes the true sizes when it closes the
  // archive.
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
  for (const ZipEntry& entry : entries) {
    if (entry.declared_size) claim_size(path, entry.name, *entry.declared_size);
  }
}

}  // namespace ovisk::updater_helper::testing
