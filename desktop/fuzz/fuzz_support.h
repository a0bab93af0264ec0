#pragma once

// What the fuzz targets share: stopping on a broken property, the input as text, and a private
// scratch folder for readers that take a path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ovisk::fuzz {

// Prints what broke and aborts: libFuzzer then keeps the input as a crash reproducer.
[[noreturn]] void property_failed(std::string_view property, std::string_view detail = {});

inline void require(bool holds, std::string_view property, std::string_view detail = {}) {
  if (!holds) property_failed(property, detail);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process's own, removed at a normal exit: in $OVISK_FUZZ_SCRATCH when set,
// else in memory (/dev/shm) where there is one.
const std::filesystem::path& scratch_dir();

}  // namespace ovisk::fuzz
