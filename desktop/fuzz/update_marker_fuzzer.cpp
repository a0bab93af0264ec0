// The update marker, through its own reader and writer on real files: every file gets an answer;
// a record that is accepted is written, and reads back equal, timestamp included.

#include <cstdio>
#include <filesystem>

#include "fuzz_support.h"
#include "windows_update/update_attempt.h"

namespace fs = std::filesystem;
using ovisk::fuzz::require;
using ovisk::windows_update::UpdateAttempt;

namespace {

constexpr std::size_t kSurelyReadable = 64 * 1024;

void write_bytes(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  require(f != nullptr, "the input can be stored", path.string());
  require(size == 0 || std::fwrite(data, 1, size, f) == size, "the input can be stored", path.string());
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path input = ovisk::fuzz::scratch_dir() / "input" / "windows-update-attempt.json";
  static const fs::path output = ovisk::fuzz::scratch_dir() / "output" / "windows-update-attempt.json";
  static const bool made = fs::create_directories(input.parent_path());
  (void)made;

  write_bytes(input, data, size);
  auto attempt = ovisk::windows_update::read_update_marker(input);
  if (!attempt) {
    // A file far larger than any record may be refused unread.
    require(attempt.error().message() == "parse Windows update marker" ||
                (size > kSurelyReadable && attempt.error().message() == "read Windows update marker"),
            "a stored marker is refused only for its content", attempt.error().chain());
    return 0;
  }

  UpdateAttempt written = *attempt;
  auto wrote = ovisk::windows_update::write_update_marker(output, written);
  require(wrote.has_value(), "an accepted record can be written",
          wrote ? std::string() : wrote.error().chain());
  UpdateAttempt stamped = *attempt;
  stamped.updated_at_unix_ms = written.updated_at_unix_ms;
  require(written == stamped, "writing changes only the timestamp");

  auto again = ovisk::windows_update::read_update_marker(output);
  require(again.has_value(), "the written marker reads back",
          again ? std::string() : again.error().chain());
  require(*again == written, "the written marker reads back equal");
  return 0;
}
