/*
 * Forwards each HostPaths query (local data, resource and home directory) to the shell App it
 * holds, passing the Result through unchanged.
 */
#pragma once

// The shell's path resolver as the host's HostPaths.

#include "ovisk/shell/app.h"
#include "state/host_paths.h"

namespace ovisk::host {

class ShellHostPaths final : public HostPaths {
 public:
  explicit ShellHostPaths(shell::App app) : app_(std::move(app)) {}
  Result<fs::path> app_local_data_dir() const override { return app_.app_local_data_dir(); }
  Result<fs::path> resource_dir() const override { return app_.resource_dir(); }
  Result<fs::path> home_dir() const override { return app_.home_dir(); }

 private:
  shell::App app_;
};

}  // namespace ovisk::host
