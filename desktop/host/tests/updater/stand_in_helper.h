#pragma once

// The stand-in update helper (desktop/testing/stand_in_updater.cpp) shipped in a test
// application's resource folder, as "bin/<helper>" with its manifest, and the build identity that
// accepts it.

#include <gtest/gtest.h>

#include <string>

#include "../test_support.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/paths.h"
#include "ovisk/testing/stand_in.h"
#include "updater/staging.h"
#include "windows_update/helper_verification.h"
#include "windows_update/update_attempt.h"

namespace ovisk::host::testing {

inline fs::path stand_in_updater() {
  auto exe = platform::current_exe();
  return exe ? (exe->parent_path() / OVISK_STAND_IN_UPDATER_RELATIVE_PATH).lexically_normal() : fs::path();
}

inline std::string manifest_json(const std::string& file_name, const std::string& digest, int schema = 1) {
  return "{\n  \"schemaVersion\": " + std::to_string(schema) + ",\n  \"fileName\": \"" + file_name +
         "\",\n  \"sha256\": \"" + digest + "\",\n  \"authenticodeRequired\": false,\n  \"expectedPublisher\": null\n}\n";
}

// Copies the stand-in helper and its manifest into `bin`; gives the identity that matches them.
inline HelperBuildIdentity ship_stand_in_helper(const fs::path& bin) {
  auto digest = windows_update::sha256_file_hex(stand_in_updater());
  EXPECT_TRUE(digest) << digest.error().chain();
  fs::create_directories(bin);
  fs::copy_file(stand_in_updater(), bin / std::string(kUpdaterHelperFileName), fs::copy_options::overwrite_existing);
  write_text(bin / std::string(kUpdaterHelperManifestName),
             manifest_json(std::string(kUpdaterHelperFileName), digest.value_or("")));
  return {digest.value_or(""), false, std::nullopt};
}

// A helper that acknowledged waits for this process to end: ends it.
inline void end_acknowledged_helper(const fs::path& marker) {
  if (auto record = windows_update::read_update_marker(marker);
      record && record->helper_pid && record->phase == windows_update::UpdateAttemptPhase::kHelperReady) {
    ::ovisk::testing::kill_process(*record->helper_pid);
  }
}

}  // namespace ovisk::host::testing
