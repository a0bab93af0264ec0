/*
 * File helpers built on InputFile: read a whole file, read a regular file under a byte cap, and
 * replace a file while retrying sharing conflicts. Each returns a Result, and any open or read
 * failure is passed straight up.
 */
#include "ovisk/platform/files.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ovisk/platform/os_error.h"

namespace ovisk::platform {

Result<std::string> read_file(const fs::path& path) {
  OVISK_TRY_ASSIGN(InputFile file, InputFile::open(path));
  std::string out;
  // 64 KiB chunks. A read returning 0 marks the end of the file.
  char buf[65536];
  while (true) {
    OVISK_TRY_ASSIGN(std::size_t n, file.read(buf));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  OVISK_TRY_ASSIGN(InputFile file, InputFile::open_regular(path));
  std::string out;
  char buf[65536];
  while (true) {
    // One byte past the cap tells a file of exactly `max_bytes` from a longer one.
    std::size_t room = max_bytes - out.size() + 1;
    OVISK_TRY_ASSIGN(std::size_t n, file.read(std::span(buf, std::min(room, sizeof buf))));
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > max_bytes) {
      return fail("file is larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
  return out;
}

Result<void> replace_shared_file(const fs::path& source, const fs::path& target) {
  constexpr int kAttempts = 100;
  constexpr auto kPause = std::chrono::milliseconds(10);
  // Up to 100 tries 10 ms apart, about one second in all. Success or any error other than a
  // sharing conflict returns at once, and the last try's result is returned as it is.
  for (int attempt = 1;; ++attempt) {
    auto replaced = replace_file(source, target);
    if (replaced || attempt == kAttempts || !is_sharing_conflict(replaced.error())) return replaced;
    std::this_thread::sleep_for(kPause);
  }
}

}  // namespace ovisk::platform
