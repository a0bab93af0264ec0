#pragma once

// What the host asks of the window shell's path resolver: the folders of the current user and of
// the installed host. The shell's application handle provides one; tests provide their own.

#include <filesystem>

#include "ovisk/base/error.h"

namespace ovisk::host {

namespace fs = std::filesystem;

class HostPaths {
 public:
  virtual ~HostPaths() = default;
  // The user's local application-data folder joined with the application identifier.
  virtual Result<fs::path> app_local_data_dir() const = 0;
  // The folder of the host's own resources.
  virtual Result<fs::path> resource_dir() const = 0;
  // The user's profile folder.
  virtual Result<fs::path> home_dir() const = 0;
};

// The real folders: the platform's known folders and the application identifier.
class SystemHostPaths final : public HostPaths {
 public:
  Result<fs::path> app_local_data_dir() const override;
  Result<fs::path> resource_dir() const override;
  Result<fs::path> home_dir() const override;
};

}  // namespace ovisk::host
