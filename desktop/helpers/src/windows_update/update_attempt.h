#pragma once

// The update attempt record that the host and the update helper hand each other in the marker
// file, and its reader and atomic writer.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovisk/base/error.h"

namespace ovisk::windows_update {

namespace fs = std::filesystem;

inline constexpr std::string_view kUpdateMarkerFileName = "windows-update-attempt.json";
// A larger marker counts as unreadable. The record's paths and arguments are bounded by what
// Windows allows (32,767 UTF-16 units each, six bytes per unit at most once escaped).
inline constexpr std::size_t kUpdateMarkerMaxBytes = 4 << 20;

enum class UpdateAttemptPhase {
  kPrepared,
  kHelperReady,
  kInstallerRunning,
  kFailed,
  kHandoffPending,
  kComplete,
};

// The phase's name as the marker holds it, such as "helper_ready".
std::string_view phase_name(UpdateAttemptPhase phase);

// Fields in the order of the marker's keys.
struct UpdateAttempt {
  std::string attempt_id;
  std::string source_version;
  std::string target_version;
  std::uint32_t source_host_pid = 0;
  std::uint64_t source_host_creation_time = 0;  // FILETIME
  fs::path verified_artifact_path;
  std::string verified_artifact_sha256;
  fs::path current_executable_path;
  std::vector<std::string> relaunch_args;
  fs::path helper_executable_path;
  std::string helper_bundle_sha256;
  bool helper_authenticode_required = false;
  std::optional<std::string> helper_expected_publisher;
  std::optional<fs::path> installer_executable_path;
  std::optional<std::uint32_t> helper_pid;
  std::optional<std::uint64_t> helper_creation_time;  // FILETIME
  bool recovery_relaunch_started = false;
  UpdateAttemptPhase phase = UpdateAttemptPhase::kPrepared;
  std::optional<std::string> error;
  unsigned __int128 updated_at_unix_ms = 0;

  bool operator==(const UpdateAttempt&) const = default;
};

// Reads and parses the whole marker file. Errors: "read Windows update marker" or
// "parse Windows update marker" around the cause.
Result<UpdateAttempt> read_update_marker(const fs::path& marker);

// Stamps `attempt.updated_at_unix_ms` with the current time (kept even when the write fails) and
// replaces the marker with the record atomically, through a temporary file in the marker's
// folder.
Result<void> write_update_marker(const fs::path& marker, UpdateAttempt& attempt);

}  // namespace ovisk::windows_update
