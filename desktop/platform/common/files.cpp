#include "ovisk/platform/files.h"

namespace ovisk::platform {

Result<std::string> read_file(const fs::path& path) {
  OVISK_TRY_ASSIGN(InputFile file, InputFile::open(path));
  std::string out;
  char buf[65536];
  while (true) {
    OVISK_TRY_ASSIGN(std::size_t n, file.read(buf));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace ovisk::platform
