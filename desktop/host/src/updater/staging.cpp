/*
 * Stages a downloaded Windows update and hands it over to a separate helper process.
 * stage_windows_update creates "updates/<uuid>" under the state's windows folder. prepare_attempt
 * then writes the archive there, checks the shipped helper against its manifest and the build
 * identity, copies it, checks the copy again and fills an UpdateAttempt. The marker file records
 * that attempt: before the marker is written, a failure removes the new folder; afterwards the
 * folder stays and a failure is written into the marker as phase failed.
 * wait_for_helper_acknowledgement polls the started helper and the marker until the helper reports
 * kHelperReady, and finalize_failed_update_attempt later removes the folder and marker of a failed
 * attempt.
 */
#include "updater/staging.h"

#include <thread>

#include "ovisk/base/json.h"
#include "ovisk/base/text.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/os_error.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"
#include "state/pending_update.h"
#include "windows_update/helper_verification.h"
#include "windows_update/process_identity.h"
#include "windows_update/remove_tree.h"
#include "windows_update/staging_dir.h"
#include "windows_update/update_attempt.h"

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;
using windows_update::UpdateAttempt;
using windows_update::UpdateAttemptPhase;

// The order gives the indexes that parse_updater_helper_manifest reads: 0 to 3 are required, 4
// (expectedPublisher) is optional.
constexpr std::string_view kManifestFields[] = {"schemaVersion", "fileName", "sha256", "authenticodeRequired",
                                                "expectedPublisher"};
// Each of these options is dropped from the relaunch arguments together with the argument after
// it.
constexpr std::string_view kAttemptOption = "--desktop-update-attempt";
constexpr std::string_view kRecoveryOption = "--desktop-update-recovery";

fs::path updates_dir(const AppState& state) { return state.dirs.windows / "updates"; }
fs::path marker_path(const AppState& state) { return state.dirs.windows / windows_update::kUpdateMarkerFileName; }

// The archive is written, synced and closed before prepare_attempt canonicalizes the path and
// hashes the file.
Result<void> write_archive(const fs::path& path, std::span<const std::uint8_t> archive) {
  OVISK_TRY_ASSIGN(platform::OutputFile file, platform::OutputFile::open(path, platform::OutputFile::Mode::kNew));
  OVISK_TRY(file.write(std::string_view(reinterpret_cast<const char*>(archive.data()), archive.size())));
  OVISK_TRY(file.sync());
  file.close();
  return {};
}

Result<WindowsUpdaterHelperManifest> read_manifest(const fs::path& resources) {
  auto text = platform::read_file(resources / "bin" / std::string(kUpdaterHelperManifestName));
  if (!text) return fail(std::move(text.error()).context("read bundled updater helper manifest"));
  return with_context(parse_updater_helper_manifest(*text), "parse bundled updater helper manifest");
}

// Schema 1 and the exact helper file name come first. Then hash, Authenticode flag and publisher
// must equal the build identity; the publisher comparison is on optionals, so both absent also
// counts as equal.
Result<void> check_manifest(const WindowsUpdaterHelperManifest& manifest, const HelperBuildIdentity& identity) {
  if (manifest.schema_version != 1 || manifest.file_name != kUpdaterHelperFileName) {
    return fail("bundled updater helper manifest is incompatible");
  }
  if (manifest.sha256 != identity.sha256 || manifest.authenticode_required != identity.authenticode_required ||
      manifest.expected_publisher != identity.expected_publisher) {
    return fail("bundled updater helper manifest does not match the Host build identity");
  }
  return {};
}

std::string exit_code_text(std::uint32_t code) {
  // Codes with the high bit set are shown in hex, so 0xC0000005 prints "0xc0000005"; others print
  // in decimal, as "exit code: 1".
  if (code & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(code));
    return buf;
  }
  return "exit code: " + std::to_string(code);
}

Error helper_failure(const UpdateAttempt& failed) {
  // Uses the error text that the helper wrote into the marker, or "unknown error" when none was
  // written.
  return Error("Windows updater helper failed before handoff: " + failed.error.value_or("unknown error"));
}

// Steps 4 to 16 of the staging: everything that a failure undoes by removing the folder.
Result<UpdateAttempt> prepare_attempt(const HostAppRef& app, const std::string& attempt_id, const fs::path& staging,
                                      const std::string& target_version, std::span<const std::uint8_t> archive,
                                      const HelperBuildIdentity& identity) {
  // The archive is staged first, so its later hash is taken from the file on disk and not from the
  // buffer.
  const fs::path archive_path = staging / std::string(kStagedArchiveName);
  OVISK_TRY(with_context(write_archive(archive_path, archive), "stage verified Windows update artifact"));

  OVISK_TRY_ASSIGN(fs::path resources, app->paths().resource_dir());
  // The bundled helper is resolved to its real path, and that resolved file is what gets verified
  // and copied.
  auto bundled = platform::canonicalize(resources / "bin" / std::string(kUpdaterHelperFileName));
  if (!bundled) return fail(std::move(bundled.error()).context("resolve bundled Windows updater helper"));
  OVISK_TRY_ASSIGN(resources, app->paths().resource_dir());
  OVISK_TRY_ASSIGN(WindowsUpdaterHelperManifest manifest, read_manifest(resources));
  OVISK_TRY(check_manifest(manifest, identity));
  OVISK_TRY(with_context(windows_update::verify_updater_helper(*bundled, manifest.sha256, false, std::nullopt),
                         "verify bundled Windows updater helper"));
  OVISK_TRY_ASSIGN(fs::path helper,
                   windows_update::stage_updater_helper(*bundled, staging / std::string(kUpdaterHelperFileName)));
  // The staged copy is checked against the manifest hash again, so the file that will be started
  // is the one verified.
  OVISK_TRY(with_context(windows_update::verify_updater_helper(helper, manifest.sha256, false, std::nullopt),
                         "verify staged Windows updater helper"));
  OVISK_TRY_ASSIGN(fs::path archive_canonical, platform::canonicalize(archive_path));
  OVISK_TRY_ASSIGN(fs::path exe, platform::current_exe());
  OVISK_TRY_ASSIGN(fs::path exe_canonical, platform::canonicalize(exe));

  UpdateAttempt attempt;
  attempt.attempt_id = attempt_id;
  attempt.source_version = std::string(host_version());
  attempt.target_version = target_version;
  attempt.source_host_pid = platform::current_process_id();
  // The pid together with the process creation time identifies this host process in the marker.
  OVISK_TRY_ASSIGN(attempt.source_host_creation_time, windows_update::current_process_creation_time());
  attempt.verified_artifact_path = archive_canonical;
  // The recorded hash is of the staged file at its canonical path.
  OVISK_TRY_ASSIGN(attempt.verified_artifact_sha256, windows_update::sha256_file_hex(archive_canonical));
  attempt.current_executable_path = exe_canonical;
  OVISK_TRY_ASSIGN(attempt.relaunch_args, collect_relaunch_args());
  attempt.helper_executable_path = helper;
  attempt.helper_bundle_sha256 = manifest.sha256;
  attempt.helper_authenticode_required = manifest.authenticode_required;
  attempt.helper_expected_publisher = manifest.expected_publisher;
  attempt.phase = UpdateAttemptPhase::kPrepared;
  return attempt;
}

// Removes the folder that this staging created; what it holds is ours, links removed as links.
void remove_new_staging_dir(const fs::path& updates, const std::string& attempt_id) {
  // Removes only `attempt_id` beneath the real "updates" folder; a removal failure is ignored, and
  // the caller returns its original error.
  auto real = platform::canonicalize(updates);
  if (real) (void)windows_update::remove_tree_without_links(*real, attempt_id);
}

}  // namespace

// Five fields at most, the first four required. The schema is read as unsigned up to the u32
// maximum, and a null or absent publisher leaves the optional empty.
Result<WindowsUpdaterHelperManifest> parse_updater_helper_manifest(std::string_view text) {
  OVISK_TRY_ASSIGN(json::Value value, json::parse_strict(text));
  OVISK_TRY_ASSIGN(json::RecordFields fields,
                   json::RecordFields::read(value, "WindowsUpdaterHelperManifest", kManifestFields, 5));
  static constexpr std::size_t kRequired[] = {0, 1, 2, 3};
  OVISK_TRY(fields.require(kRequired));
  WindowsUpdaterHelperManifest m;
  OVISK_TRY_ASSIGN(const std::uint64_t schema, json::read_unsigned(*fields.get(0), 0xFFFFFFFFu, "u32"));
  m.schema_version = static_cast<std::uint32_t>(schema);
  OVISK_TRY_ASSIGN(m.file_name, json::read_string(*fields.get(1)));
  OVISK_TRY_ASSIGN(m.sha256, json::read_string(*fields.get(2)));
  OVISK_TRY_ASSIGN(m.authenticode_required, json::read_bool(*fields.get(3)));
  if (const json::Value* publisher = fields.get(4); publisher && !publisher->is_null()) {
    OVISK_TRY_ASSIGN(m.expected_publisher, json::read_string(*publisher));
  }
  return m;
}

Result<void> stage_windows_update(const HostAppRef& app, const std::string& target_version,
                                  std::span<const std::uint8_t> archive) {
  return stage_windows_update(app, target_version, archive, app->updater_helper_identity());
}

Result<void> stage_windows_update(const HostAppRef& app, const std::string& target_version,
                                  std::span<const std::uint8_t> archive, const HelperBuildIdentity& identity) {
  auto state = app->state();
  // A fresh UUID serves both as the attempt id and as the staging folder's name.
  const std::string attempt_id = platform::new_uuid_v4();
  const fs::path updates = updates_dir(*state);
  const fs::path staging = updates / attempt_id;
  OVISK_TRY(with_context(platform::create_dir_all(staging), "create Windows update staging directory"));

  auto prepared = prepare_attempt(app, attempt_id, staging, target_version, archive, identity);
  const fs::path marker = marker_path(*state);
  if (prepared) {
    // A marker that cannot be written is handled like a failed preparation, so the folder is
    // removed.
    if (auto written = windows_update::write_update_marker(marker, *prepared); !written) {
      prepared = fail(std::move(written.error()));
    }
  }
  if (!prepared) {
    remove_new_staging_dir(updates, attempt_id);
    return fail(std::move(prepared.error()));
  }
  // From here on the folder stays: the marker names it.
  UpdateAttempt& attempt = *prepared;
  // The helper starts detached in the staging folder with arguments "--marker <path>".
  auto helper = platform::DetachedProcess::start(attempt.helper_executable_path,
                                                 {"--marker", platform::path_text(marker)}, staging);
  // The marker already names the folder, so the failure is recorded there and the folder is left
  // for finalize_failed_update_attempt.
  if (!helper) {
    Error error = std::move(helper.error()).context("start staged Windows updater helper");
    attempt.phase = UpdateAttemptPhase::kFailed;
    attempt.error = error.chain();
    (void)windows_update::write_update_marker(marker, attempt);
    return fail(std::move(error));
  }
  auto acknowledged = wait_for_helper_acknowledgement(marker, attempt_id, *helper);
  if (!acknowledged) {
    // The helper is ended and waited for before the marker is rewritten, so its final record is
    // the one read and no later write of its own follows.
    stop_staged_helper(*helper);
    auto current = windows_update::read_update_marker(marker);
    // The marker's current content is preferred because the helper may have updated it; the host's
    // copy is used only when the marker cannot be read.
    UpdateAttempt failed = current ? std::move(*current) : attempt;
    failed.phase = UpdateAttemptPhase::kFailed;
    failed.error = acknowledged.error().chain();
    (void)windows_update::write_update_marker(marker, failed);
    return fail(std::move(acknowledged.error()));
  }
  // The helper runs on and waits for this process to exit; only our handle is released.
  return {};
}

Result<std::vector<std::string>> collect_relaunch_args() {
  OVISK_TRY_ASSIGN(std::vector<std::string> args, platform::current_process_args());
  return collect_relaunch_args(args);
}

Result<std::vector<std::string>> collect_relaunch_args(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  // The value after a dropped option is skipped but still checked as UTF-8.
  // ["-v","--desktop-update-attempt","id","x"] gives ["-v","x"]; an option given last just ends
  // the loop.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!is_valid_utf8(args[i])) return fail("a Desktop Host argument is not valid Unicode");
    if (args[i] == kAttemptOption || args[i] == kRecoveryOption) {
      ++i;
      if (i < args.size() && !is_valid_utf8(args[i])) return fail("a Desktop Host argument is not valid Unicode");
      continue;
    }
    kept.push_back(args[i]);
  }
  return kept;
}

Result<void> wait_for_helper_acknowledgement(const fs::path& marker, std::string_view attempt_id,
                                             platform::DetachedProcess& helper, std::chrono::milliseconds timeout) {
  // The deadline is checked at the top of each pass. Each pass polls the process, then reads the
  // marker, then sleeps 50 ms, so a 10-second timeout allows about 200 passes.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("Windows updater helper did not acknowledge handoff");
    }
    // The poll gives an exit code once the helper has ended and nothing while it runs.
    auto ended = helper.poll();
    if (!ended) return fail(std::move(ended.error()).context("poll staged Windows updater helper"));
    if (*ended) {
      // A helper that failed its own checks records why and exits at once, often before a poll
      // has read the record: its cause is kept.
      if (auto last = windows_update::read_update_marker(marker);
          last && last->attempt_id == attempt_id && last->phase == UpdateAttemptPhase::kFailed) {
        return fail(helper_failure(*last));
      }
      return fail("Windows updater helper exited before handoff with " + exit_code_text(**ended));
    }
    // An unreadable marker ends the wait at once instead of being retried.
    OVISK_TRY_ASSIGN(UpdateAttempt record, windows_update::read_update_marker(marker));
    if (record.attempt_id != attempt_id) return fail("Windows update marker was replaced by another operation");
    if (record.phase == UpdateAttemptPhase::kHelperReady) {
      // The acknowledgement must carry the pid of the process started here and a creation time.
      if (!record.helper_pid || *record.helper_pid != helper.pid() || !record.helper_creation_time) {
        return fail("Windows updater helper acknowledgement has the wrong process identity");
      }
      // Only the success of the identity check matters; the handle it opens is closed at once.
      OVISK_TRY_ASSIGN(platform::OwnedProcessHandle handle,
                       windows_update::verify_process_identity({*record.helper_pid, *record.helper_creation_time}));
      windows_update::close_owned_handle(std::move(handle));
      // A second poll catches a helper that exited between writing kHelperReady and this check.
      OVISK_TRY_ASSIGN(std::optional<std::uint32_t> after, helper.poll());
      if (after) return fail("Windows updater helper exited while acknowledging handoff");
      return {};
    }
    if (record.phase == UpdateAttemptPhase::kFailed) return fail(helper_failure(record));
    std::this_thread::sleep_for(50ms);
  }
}

void stop_staged_helper(platform::DetachedProcess& helper) {
  auto ended = helper.poll();
  // Terminates with code 1 only when the poll failed or the helper still runs, then waits either
  // way; all errors are ignored.
  if (!ended || !*ended) (void)helper.terminate(1);
  (void)helper.wait();
}

void finalize_failed_update_attempt(const HostAppRef& app) {
  auto state = app->state();
  const fs::path marker = marker_path(*state);
  auto record = windows_update::read_update_marker(marker);
  // Markers that are unreadable or in any phase other than failed are left untouched.
  if (!record || record->phase != UpdateAttemptPhase::kFailed) return;
  // A helper path without a parent folder leaves the marker and any folder as they are.
  if (!record->helper_executable_path.has_parent_path()) return;
  // Up to 20 tries 25 ms apart, about half a second in all. The marker is removed only after its
  // folder is; if every try fails, both stay for a later call.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Only the attempt's own folder under the real "updates" folder is removed; one already gone
    // counts as removed. Any other folder is refused, which keeps the marker.
    if (windows_update::remove_attempt_staging_dir(updates_dir(*state), *record)) {
      std::error_code ec;
      fs::remove(marker, ec);
      return;
    }
    std::this_thread::sleep_for(25ms);
  }
}

}  // namespace ovisk::host
