#pragma once

// Window geometry as the shell reports and takes it: physical pixels and logical units
// (physical divided by the scale factor).

#include <cstdint>

namespace ovisk::shell {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
};

// A monitor's work area (the screen less panels) in physical pixels, and its scale factor.
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1;
};

}  // namespace ovisk::shell
