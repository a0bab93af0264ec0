/*
 * Stops a fuzz run on a broken property and gives each process one scratch folder of its own.
 * property_failed writes the property and any detail to stderr, then aborts. scratch_dir builds
 * the folder on its first call, emptying anything already at that path, and registers
 * remove_scratch to delete it at a normal exit.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace ovisk::fuzz {

namespace fs = std::filesystem;

void property_failed(std::string_view property, std::string_view detail) {
  std::fprintf(stderr, "\nPROPERTY BROKEN: %.*s\n", static_cast<int>(property.size()),
               property.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

namespace {

// Heap-held and never deleted, so the path still exists when remove_scratch reads it during exit.
fs::path* g_scratch = nullptr;

void remove_scratch() {
  if (!g_scratch) return;
  std::error_code ignored;
  fs::remove_all(*g_scratch, ignored);
}

}  // namespace

const fs::path& scratch_dir() {
  if (!g_scratch) {
    std::error_code ec;
    fs::path base;
    // An empty OVISK_FUZZ_SCRATCH counts as unset.
    if (const char* set = std::getenv("OVISK_FUZZ_SCRATCH"); set && *set) {
      base = set;
    } else {
      base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    }
    g_scratch = new fs::path(base / ("ovisk-fuzz-" + std::to_string(::getpid())));
    // A leftover folder under the same process id is cleared, so each process starts empty.
    fs::remove_all(*g_scratch, ec);
    fs::create_directories(*g_scratch, ec);
    if (ec) property_failed("the scratch folder can be created", g_scratch->string() + ": " + ec.message());
    // abort() skips atexit handlers, so a broken property leaves the folder in place.
    std::atexit(remove_scratch);
  }
  return *g_scratch;
}

}  // namespace ovisk::fuzz
