/*
 * Reads and writes the update attempt record as a JSON object whose keys come from kKeys, indexed
 * by the Field enum, so parsing and formatting share one key table. parse_update_attempt parses
 * the text strictly and demands the required keys. It then converts each value with a typed
 * reader. format_update_attempt walks the same fields in the same order through PrettyObject and
 * writes every key, with absent optionals as null. write_update_marker stamps the time, formats
 * the record, writes and syncs a temporary file beside the marker, then replaces the marker with
 * it; read_update_marker reads a size-capped file and parses it.
 */
#include "windows_update/update_attempt.h"

#include <array>
#include <chrono>
#include <system_error>

#include "ovisk/base/json.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/os_error.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"

namespace ovisk::windows_update {
namespace {

using json::Value;

// Ordered as the UpdateAttemptPhase enumerators. phase_name indexes this array by the enum's
// value, and the parser casts the matched index back to the enum, so reordering only one of them
// would swap phases.
constexpr std::array<std::string_view, 6> kPhaseNames = {
    "prepared", "helper_ready", "installer_running", "failed", "handoff_pending", "complete"};

// Indices into kKeys and into the parsed RecordFields. kFieldCount must stay last, since it sizes
// kKeys and tells the record reader how many keys exist.
enum Field : std::size_t {
  kAttemptId,
  kSourceVersion,
  kTargetVersion,
  kSourceHostPid,
  kSourceHostCreationTime,
  kVerifiedArtifactPath,
  kVerifiedArtifactSha256,
  kCurrentExecutablePath,
  kRelaunchArgs,
  kHelperExecutablePath,
  kHelperBundleSha256,
  kHelperAuthenticodeRequired,
  kHelperExpectedPublisher,
  kInstallerExecutablePath,
  kHelperPid,
  kHelperCreationTime,
  kRecoveryRelaunchStarted,
  kPhase,
  kError,
  kUpdatedAtUnixMs,
  kFieldCount,
};

constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "attemptId",
    "sourceVersion",
    "targetVersion",
    "sourceHostPid",
    "sourceHostCreationTime",
    "verifiedArtifactPath",
    "verifiedArtifactSha256",
    "currentExecutablePath",
    "relaunchArgs",
    "helperExecutablePath",
    "helperBundleSha256",
    "helperAuthenticodeRequired",
    "helperExpectedPublisher",
    "installerExecutablePath",
    "helperPid",
    "helperCreationTime",
    "recoveryRelaunchStarted",
    "phase",
    "error",
    "updatedAtUnixMs",
};

// Every key but the five optional ones and recoveryRelaunchStarted.
constexpr std::array<std::size_t, 14> kRequired = {
    kAttemptId,
    kSourceVersion,
    kTargetVersion,
    kSourceHostPid,
    kSourceHostCreationTime,
    kVerifiedArtifactPath,
    kVerifiedArtifactSha256,
    kCurrentExecutablePath,
    kRelaunchArgs,
    kHelperExecutablePath,
    kHelperBundleSha256,
    kHelperAuthenticodeRequired,
    kPhase,
    kUpdatedAtUnixMs,
};

// Upper limits passed to json::read_unsigned, so a pid above 4294967295 or a time beyond the u64
// range fails the parse instead of being truncated.
constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;
constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

// Paths are stored as UTF-8 strings and converted to the platform's path form here; a non-string
// value fails in json::read_string.
Result<fs::path> read_path(const Value& v) {
  OVISK_TRY_ASSIGN(std::string text, json::read_string(v));
  return platform::path_from_utf8(text);
}

// A non-array fails with the value's type named in the error. Any non-string element fails the
// whole list, so a partial list is never returned. An empty array gives an empty vector.
Result<std::vector<std::string>> read_string_list(const Value& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const Value& item : v.items()) {
    OVISK_TRY_ASSIGN(std::string text, json::read_string(item));
    out.push_back(std::move(text));
  }
  return out;
}

// Reads an optional field: absent and null are both nullopt.
template <class T, class Reader>
Result<std::optional<T>> read_optional(const Value* v, Reader reader) {
  if (!v || v->is_null()) return std::optional<T>();
  // A present value that the reader rejects fails the whole parse; it is not turned into nullopt.
  OVISK_TRY_ASSIGN(T value, reader(*v));
  return std::optional<T>(std::move(value));
}

// The steps run in order: strict JSON parse, record key check, required-key check, then the field
// conversions. The first failing step's error is returned, and no partly filled record escapes.
Result<UpdateAttempt> parse_update_attempt(std::string_view text) {
  OVISK_TRY_ASSIGN(Value root, json::parse_strict(text));
  OVISK_TRY_ASSIGN(json::RecordFields fields,
                   json::RecordFields::read(root, "UpdateAttempt", kKeys, kFieldCount));
  OVISK_TRY(fields.require(kRequired));
  // Dereferences without a null check, so it is used only for keys in kRequired, which require has
  // just confirmed present; optional keys go through fields.get directly.
  auto at = [&](Field f) -> const Value& { return *fields.get(f); };
  auto u32 = [](const Value& v) { return json::read_unsigned(v, kU32Max, "u32"); };
  auto u64 = [](const Value& v) { return json::read_unsigned(v, kU64Max, "u64"); };

  UpdateAttempt a;
  OVISK_TRY_ASSIGN(a.attempt_id, json::read_string(at(kAttemptId)));
  OVISK_TRY_ASSIGN(a.source_version, json::read_string(at(kSourceVersion)));
  OVISK_TRY_ASSIGN(a.target_version, json::read_string(at(kTargetVersion)));
  OVISK_TRY_ASSIGN(a.source_host_pid, u32(at(kSourceHostPid)));
  OVISK_TRY_ASSIGN(a.source_host_creation_time, u64(at(kSourceHostCreationTime)));
  OVISK_TRY_ASSIGN(a.verified_artifact_path, read_path(at(kVerifiedArtifactPath)));
  OVISK_TRY_ASSIGN(a.verified_artifact_sha256, json::read_string(at(kVerifiedArtifactSha256)));
  OVISK_TRY_ASSIGN(a.current_executable_path, read_path(at(kCurrentExecutablePath)));
  OVISK_TRY_ASSIGN(a.relaunch_args, read_string_list(at(kRelaunchArgs)));
  OVISK_TRY_ASSIGN(a.helper_executable_path, read_path(at(kHelperExecutablePath)));
  OVISK_TRY_ASSIGN(a.helper_bundle_sha256, json::read_string(at(kHelperBundleSha256)));
  OVISK_TRY_ASSIGN(a.helper_authenticode_required, json::read_bool(at(kHelperAuthenticodeRequired)));
  OVISK_TRY_ASSIGN(a.helper_expected_publisher,
                   read_optional<std::string>(fields.get(kHelperExpectedPublisher), json::read_string));
  OVISK_TRY_ASSIGN(a.installer_executable_path,
                   read_optional<fs::path>(fields.get(kInstallerExecutablePath), read_path));
  // Read as u64 under the u32 cap, so the narrowing cast below keeps every value that passes. For
  // example, 4294967295 fits and 4294967296 fails the read.
  OVISK_TRY_ASSIGN(auto helper_pid, read_optional<std::uint64_t>(fields.get(kHelperPid), u32));
  if (helper_pid) a.helper_pid = static_cast<std::uint32_t>(*helper_pid);
  OVISK_TRY_ASSIGN(a.helper_creation_time,
                   read_optional<std::uint64_t>(fields.get(kHelperCreationTime), u64));
  // An absent key leaves the default false. This is the only non-required field without a null
  // branch.
  if (const Value* v = fields.get(kRecoveryRelaunchStarted)) {
    OVISK_TRY_ASSIGN(a.recovery_relaunch_started, json::read_bool(*v));
  }
  // read_variant yields the position of the matching name in kPhaseNames. For example, "failed"
  // gives 3, which casts to kFailed because the two orders agree.
  OVISK_TRY_ASSIGN(std::size_t phase,
                   json::read_variant(at(kPhase), kPhaseNames, "UpdateAttemptPhase"));
  a.phase = static_cast<UpdateAttemptPhase>(phase);
  OVISK_TRY_ASSIGN(a.error, read_optional<std::string>(fields.get(kError), json::read_string));
  OVISK_TRY_ASSIGN(a.updated_at_unix_ms, json::read_u128(at(kUpdatedAtUnixMs)));
  return a;
}

// The pretty form: one key per line, indented by two spaces; list elements by four.
class PrettyObject {
 public:
  void text(std::string_view key, std::string_view value) { raw(key, json::quote(value)); }
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    raw(key, value ? json::quote(*value) : "null");
  }
  // Fails when the path has no UTF-8 form. format_update_attempt then stops, and the partly built
  // text is discarded with the object.
  Result<void> path(std::string_view key, const fs::path& value) {
    auto utf8 = platform::path_to_utf8(value);
    if (!utf8) return fail("path contains invalid UTF-8 characters");
    text(key, *utf8);
    return {};
  }
  Result<void> optional_path(std::string_view key, const std::optional<fs::path>& value) {
    if (!value) {
      raw(key, "null");
      return {};
    }
    return path(key, *value);
  }
  // An empty list prints as []. Otherwise each quoted element gets its own line indented by four
  // spaces, and the closing bracket sits at two spaces, level with the key. For example, two items
  // a and b give [, a line "a",, a line "b", then ].
  void list(std::string_view key, const std::vector<std::string>& items) {
    if (items.empty()) {
      raw(key, "[]");
      return;
    }
    std::string value = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      value += i == 0 ? "\n    " : ",\n    ";
      value += json::quote(items[i]);
    }
    value += "\n  ]";
    raw(key, value);
  }
  // The first call opens the object with a brace, and each later call puts a comma before its
  // line, so keys appear in call order with no trailing comma. The value goes in unquoted, so text
  // callers quote it first.
  void raw(std::string_view key, std::string_view value) {
    out_ += out_.empty() ? "{\n  " : ",\n  ";
    out_ += json::quote(key);
    out_ += ": ";
    out_ += value;
  }
  // Rvalue-qualified so the buffer is moved out once and the object is not used afterwards; it
  // appends the closing brace and a final newline.
  std::string finish() && { return std::move(out_) + "\n}\n"; }

 private:
  std::string out_;
};

// Writes every key in kKeys order, with absent optionals as null rather than omitted, and with
// numbers and booleans unquoted. Only a path without a UTF-8 form makes it fail.
Result<std::string> format_update_attempt(const UpdateAttempt& a) {
  // Generic, so one lambda serves both the optional u32 pid and the optional u64 creation time.
  auto optional_number = [](const auto& value) {
    return value ? std::to_string(*value) : std::string("null");
  };
  PrettyObject o;
  o.text(kKeys[kAttemptId], a.attempt_id);
  o.text(kKeys[kSourceVersion], a.source_version);
  o.text(kKeys[kTargetVersion], a.target_version);
  o.raw(kKeys[kSourceHostPid], std::to_string(a.source_host_pid));
  o.raw(kKeys[kSourceHostCreationTime], std::to_string(a.source_host_creation_time));
  OVISK_TRY(o.path(kKeys[kVerifiedArtifactPath], a.verified_artifact_path));
  o.text(kKeys[kVerifiedArtifactSha256], a.verified_artifact_sha256);
  OVISK_TRY(o.path(kKeys[kCurrentExecutablePath], a.current_executable_path));
  o.list(kKeys[kRelaunchArgs], a.relaunch_args);
  OVISK_TRY(o.path(kKeys[kHelperExecutablePath], a.helper_executable_path));
  o.text(kKeys[kHelperBundleSha256], a.helper_bundle_sha256);
  o.raw(kKeys[kHelperAuthenticodeRequired], a.helper_authenticode_required ? "true" : "false");
  o.optional_text(kKeys[kHelperExpectedPublisher], a.helper_expected_publisher);
  OVISK_TRY(o.optional_path(kKeys[kInstallerExecutablePath], a.installer_executable_path));
  o.raw(kKeys[kHelperPid], optional_number(a.helper_pid));
  o.raw(kKeys[kHelperCreationTime], optional_number(a.helper_creation_time));
  o.raw(kKeys[kRecoveryRelaunchStarted], a.recovery_relaunch_started ? "true" : "false");
  o.text(kKeys[kPhase], phase_name(a.phase));
  o.optional_text(kKeys[kError], a.error);
  o.raw(kKeys[kUpdatedAtUnixMs], json::u128_to_string(a.updated_at_unix_ms));
  return std::move(o).finish();
}

// A clock set before 1970 gives a negative count, which is clamped to 0 rather than wrapping to a
// huge unsigned value.
unsigned __int128 now_unix_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<unsigned __int128>(ms);
}

// The error_code overload of fs::remove reports failure instead of throwing. The error is dropped
// because this runs only while an earlier failure is being returned.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

std::string_view phase_name(UpdateAttemptPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

// The size cap is applied by the read itself. Read and parse failures get different context, so
// the caller's chain shows which step failed.
Result<UpdateAttempt> read_update_marker(const fs::path& marker) {
  auto bytes = platform::read_regular_file(marker, kUpdateMarkerMaxBytes);
  if (!bytes) return fail(std::move(bytes.error()).context("read Windows update marker"));
  return with_context(parse_update_attempt(*bytes), "parse Windows update marker");
}

Result<void> write_update_marker(const fs::path& marker, UpdateAttempt& attempt) {
  // Stamped before anything can fail, so the caller's record carries the new time even on an error
  // return.
  attempt.updated_at_unix_ms = now_unix_ms();
  // A path of only a root (or nothing) has no parent; a bare file name lies in the current folder.
  if (!marker.has_relative_path()) return fail("Windows update marker has no parent");
  // For a bare name such as windows-update-attempt.json the parent is empty, so the current folder
  // is created and later synced instead.
  const fs::path dir = marker.parent_path();
  OVISK_TRY(platform::create_dir_all(dir.empty() ? fs::path(".") : dir));
  // The temporary lives in the marker's own folder, so the replace stays within one directory, and
  // its name carries the process id, so two processes never share it. For pid 1234 it is
  // .windows-update-attempt.json.1234.tmp, whatever the marker itself is called.
  const fs::path temporary =
      dir / ("." + std::string(kUpdateMarkerFileName) + "." +
             std::to_string(platform::current_process_id()) + ".tmp");

  // Formatted before the temporary file exists, so that an unwritable path leaves none behind.
  OVISK_TRY_ASSIGN(std::string content, format_update_attempt(attempt));
  // kNew refuses an existing file, so a leftover temporary makes this open fail rather than be
  // overwritten.
  auto file = platform::OutputFile::open(temporary, platform::OutputFile::Mode::kNew);
  if (!file) {
    return fail(std::move(file.error()).context("create Windows update marker temporary file"));
  }
  auto written = file->write(content);
  // The sync runs only after a full write, so the data reach the disk before the file can become
  // the marker; either failure lands in written.
  if (written) written = file->sync();
  // Closed on both paths before the file is removed or moved into place.
  file->close();
  if (!written) {
    // The file is this write's own: left behind, it would make every later write of this
    // process fail.
    remove_quietly(temporary);
    return written;
  }
  // A reader holds the marker open for a moment; on Windows that moment refuses the move.
  auto replaced = platform::replace_shared_file(temporary, marker);
  // On this failure the marker keeps its previous content and the temporary is deleted.
  if (!replaced) {
    remove_quietly(temporary);
    return fail(std::move(replaced.error()).context("atomically replace Windows update marker"));
  }
  // Flushes the folder so the rename itself persists once the call returns.
  platform::sync_directory(dir.empty() ? fs::path(".") : dir);
  return {};
}

}  // namespace ovisk::windows_update
