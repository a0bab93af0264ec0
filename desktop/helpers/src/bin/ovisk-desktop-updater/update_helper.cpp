/*
 * Runs the helper in a fixed order. It reads the marker named by --marker and checks the helper's
 * own file, the downloaded archive and the host process against it. It then records itself there
 * as ready, waits for the host to exit and runs the installer handoff. Nothing is written to the
 * marker before every check has passed. Failures of these steps end in kFailed through
 * helper_main; failures after the wait go to record_installer_failure and still count as success.
 */
#include "update_helper.h"

#include "ovisk/platform/files.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/process_identity.h"
#include "ovisk/platform/system.h"
#include "windows_update/helper_verification.h"
#include "windows_update/process_identity.h"
#include "windows_update/update_attempt.h"

namespace ovisk::updater_helper {
namespace {

using windows_update::UpdateAttempt;
using windows_update::UpdateAttemptPhase;

// Steps 2 to 9: the record, acknowledged, the open handle of the host to wait on, and the
// verified archive, open since it was hashed: the installer comes out of these very bytes.
struct Acknowledged {
  fs::path marker;
  UpdateAttempt record;
  platform::OwnedProcessHandle host;
  platform::InputFile archive;
};

Result<Acknowledged> verify_and_acknowledge(const fs::path& given_marker) {
  // The marker path is resolved once, so the write at the end goes to the very file that was read.
  OVISK_TRY_ASSIGN(fs::path marker, platform::canonicalize(given_marker));
  OVISK_TRY_ASSIGN(UpdateAttempt record, windows_update::read_update_marker(marker));

  OVISK_TRY_ASSIGN(fs::path own_path, platform::current_exe());
  OVISK_TRY_ASSIGN(fs::path own, platform::canonicalize(own_path));
  OVISK_TRY_ASSIGN(fs::path staged, platform::canonicalize(record.helper_executable_path));
  // Both sides are canonical, so links or different spellings of the staging path do not decide
  // the comparison.
  if (own != staged) return fail("updater helper is not running from the attempt staging directory");

  OVISK_TRY(windows_update::verify_updater_helper(own, record.helper_bundle_sha256,
                                                  record.helper_authenticode_required,
                                                  record.helper_expected_publisher));
  // The archive is hashed through this open file, and the same file is handed on to the installer
  // run, so the digest covers the bytes that are used.
  OVISK_TRY_ASSIGN(platform::InputFile archive, platform::InputFile::open_unshared(record.verified_artifact_path));
  OVISK_TRY_ASSIGN(std::string digest, windows_update::sha256_file_hex(archive));
  if (digest != record.verified_artifact_sha256) {
    return fail("verified updater artifact hash changed after download");
  }
  // Matching the creation time as well as the pid rejects a new process that took over the host's
  // recorded id; the open handle is kept for the wait.
  OVISK_TRY_ASSIGN(platform::OwnedProcessHandle host,
                   windows_update::verify_process_identity(
                       {record.source_host_pid, record.source_host_creation_time}));
  const std::uint32_t pid = platform::current_process_id();
  OVISK_TRY_ASSIGN(std::uint64_t created, windows_update::current_process_creation_time());

  record.helper_pid = pid;
  record.helper_creation_time = created;
  record.phase = UpdateAttemptPhase::kHelperReady;
  OVISK_TRY(windows_update::write_update_marker(marker, record));
  return Acknowledged{std::move(marker), std::move(record), std::move(host), std::move(archive)};
}

}  // namespace

Result<fs::path> parse_marker_argument(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--marker") continue;
    // A lone "--marker" fails here; with ["--marker", "a", "--marker", "b"] the first one wins and
    // gives "a".
    if (i + 1 == args.size()) return fail("--marker requires a path");
    return platform::path_from_utf8(args[i + 1]);
  }
  return fail("missing --marker");
}

Result<void> run_update_helper(std::span<const std::string> args, const HandoffLimits& limits) {
  OVISK_TRY_ASSIGN(fs::path given, parse_marker_argument(args));
  OVISK_TRY_ASSIGN(Acknowledged ack, verify_and_acknowledge(given));
  // From the acknowledgement on, the host may exit; nothing runs before it has.
  auto ended = ack.host.wait(platform::kWaitForever);
  // The handle is closed whether or not the wait succeeded.
  windows_update::close_owned_handle(std::move(ack.host));
  if (!ended || !*ended) return fail("wait for Windows updater process failed");

  auto handed_over = run_installer_handoff(ack.marker, ack.record, ack.archive, limits);
  // Installer or handoff failures are kept in the marker but not returned, so helper_main exits 0
  // for them.
  if (!handed_over) record_installer_failure(ack.marker, ack.record, handed_over.error());
  return {};
}

void record_run_failure(std::span<const std::string> args, const Error& error) {
  auto marker = parse_marker_argument(args);
  // Without a readable marker there is nowhere to record the failure, so nothing is done; a failed
  // write is ignored as well.
  if (!marker) return;
  auto record = windows_update::read_update_marker(*marker);
  if (!record) return;
  record->phase = UpdateAttemptPhase::kFailed;
  record->error = error.chain();
  (void)windows_update::write_update_marker(*marker, *record);
}

int helper_main(std::span<const std::string> args) {
  auto ran = run_update_helper(args);
  if (ran) return 0;
  record_run_failure(args, ran.error());
  return 1;
}

}  // namespace ovisk::updater_helper
