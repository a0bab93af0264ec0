#pragma once

// Turns a downloaded, verified update into an attempt that the update helper finishes: the
// staging folder "updates/<attempt id>" in the `windows` folder holding the archive and a verified
// copy of the shipped helper, the marker in phase "prepared", the helper started with "--marker"
// and its acknowledgement awaited; and the clean-up of a failed attempt.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/helper_identity.h"
#include "ovisk/base/error.h"
#include "ovisk/platform/detached_process.h"
#include "state/host_app.h"

namespace ovisk::host {

namespace fs = std::filesystem;

// The helper's file name in the resource folder's "bin" and in the staging folder.
#ifdef _WIN32
inline constexpr std::string_view kUpdaterHelperFileName = "ovisk-desktop-updater.exe";
#else
inline constexpr std::string_view kUpdaterHelperFileName = "ovisk-desktop-updater";
#endif
inline constexpr std::string_view kUpdaterHelperManifestName = "ovisk-desktop-updater.manifest.json";
inline constexpr std::string_view kStagedArchiveName = "update.nsis.zip";

struct WindowsUpdaterHelperManifest {
  std::uint32_t schema_version = 0;
  std::string file_name;
  std::string sha256;
  bool authenticode_required = false;
  std::optional<std::string> expected_publisher;
};
// Reads the manifest's JSON (object, or array of the five values). Errors: the reader's text.
Result<WindowsUpdaterHelperManifest> parse_updater_helper_manifest(std::string_view text);

// Stages the update and hands over to the helper; on success the helper runs and waits for this
// process to exit. Blocks for the file work and up to 10 seconds of acknowledgement wait. The
// shipped helper's manifest must repeat the application's `updater_helper_identity`, or
// `identity` when given.
Result<void> stage_windows_update(const HostAppRef& app, const std::string& target_version,
                                  std::span<const std::uint8_t> archive);
Result<void> stage_windows_update(const HostAppRef& app, const std::string& target_version,
                                  std::span<const std::uint8_t> archive, const HelperBuildIdentity& identity);

// The host's arguments for its relaunch: without the program, "--desktop-update-attempt" and
// "--desktop-update-recovery" dropped with the argument after each. Fails for an argument that is
// not valid Unicode.
Result<std::vector<std::string>> collect_relaunch_args();
Result<std::vector<std::string>> collect_relaunch_args(const std::vector<std::string>& args);

inline constexpr std::chrono::seconds kHelperAcknowledgementTimeout{10};

// Polls the helper and the marker until the helper acknowledges the attempt.
Result<void> wait_for_helper_acknowledgement(const fs::path& marker, std::string_view attempt_id,
                                             platform::DetachedProcess& helper,
                                             std::chrono::milliseconds timeout = kHelperAcknowledgementTimeout);

// Ends the helper unless it has ended, and waits for it.
void stop_staged_helper(platform::DetachedProcess& helper);

// Removes the staging folder and the marker of an attempt whose marker reads "failed". Never fails.
void finalize_failed_update_attempt(const HostAppRef& app);

}  // namespace ovisk::host
