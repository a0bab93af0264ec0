#pragma once

// Shared fixtures of the host's tests: a temporary folder, environment variables restored after
// a test, folders of our own in place of the user's, and this identity's own loopback ports.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "ovisk/host/app_config.h"
#include "ovisk/platform/environment.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/system.h"
#include "sidecar/launch_env.h"
#include "state/host_paths.h"

namespace ovisk::host::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("ovisk-test-" + platform::new_uuid_v4())) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Sets variables for one test and restores their previous values afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) platform::set_env(name, value);
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) saved_[name] = platform::get_env(name);
    platform::set_env(name, value);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class FakeHostPaths final : public HostPaths {
 public:
  explicit FakeHostPaths(const fs::path& root)
      : app_data_(root / "local" / "com.example.app"), resources_(root / "resources"), home_(root / "home") {}
  Result<fs::path> app_local_data_dir() const override {
    if (!app_data_) return fail("no local data folder");
    return *app_data_;
  }
  Result<fs::path> resource_dir() const override {
    if (!resources_) return fail("no resource folder");
    return *resources_;
  }
  Result<fs::path> home_dir() const override {
    if (!home_) return fail("no home folder");
    return *home_;
  }
  std::optional<fs::path> app_data_, resources_, home_;
};

// This identity's own loopback ports, the candidates after the first (k = 0 is the second
// candidate). The first, 8766, is every identity's: the application or another suite running at
// the same time may hold it, or take it between two starts, so a test whose runtime starts more
// than once is given one of these (or holds 8766 itself, ovisk/testing/held_port.h).
inline std::uint16_t own_loopback_port(std::size_t k = 0) {
  return loopback_port_candidates(derive_install_id(config::kIdentifier)).at(k + 1);
}

inline void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  auto f = platform::OutputFile::open(file, platform::OutputFile::Mode::kTruncate);
  (void)f->write(text);
}

}  // namespace ovisk::host::testing
