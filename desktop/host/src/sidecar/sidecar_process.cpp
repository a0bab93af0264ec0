/*
 * Manages ownership of a sidecar run and builds the pieces of one spawn attempt. ProcessGuard
 * holds the process and its Job; release and move-assignment terminate the Job, reap the process
 * for up to 1 second, then close the handles. SidecarProcess's destructor kills through the guard
 * under process_lock before tearing down the pipe, channel and queues. The other functions make
 * the control pipe name, the capture log path and its rotation, a simplified program path and the
 * sidecar's 30-item argument list.
 */
#include "sidecar/sidecar_process.h"

#include <string>

#include "ovisk/platform/files.h"
#include "ovisk/platform/paths.h"

namespace ovisk::host {

namespace fs = std::filesystem;

// --- ProcessGuard and SidecarProcess -----------------------------------------------------------

ProcessGuard::ProcessGuard(ProcessGuard&& other) noexcept
    : process(std::exchange(other.process, std::nullopt)), job(std::exchange(other.job, std::nullopt)) {}

ProcessGuard& ProcessGuard::operator=(ProcessGuard&& other) noexcept {
  // release() ends the run this guard held before it takes the other's handles. Self-assignment is
  // skipped because releasing first would terminate the Job being assigned.
  if (this != &other) {
    release();
    // exchange leaves `other` empty, so its later release terminates nothing and only drops the
    // reap error for a missing handle.
    process = std::exchange(other.process, std::nullopt);
    job = std::exchange(other.job, std::nullopt);
  }
  return *this;
}

void ProcessGuard::release() noexcept {
  // Errors from terminate and reap are discarded because release is noexcept and runs from the
  // destructor.
  if (job) (void)job->terminate(1);
  (void)reap_sidecar_process(process ? &*process : nullptr, 1);
  // Closing the Job also ends whatever is still in it.
  process.reset();
  job.reset();
}

SidecarProcess::SidecarProcess(ControlPipeEnds ends, std::uint64_t generation, ProcessGuard process,
                               std::uint16_t port)
    : control_writer(std::move(ends.writer)),
      pipe_closed(std::move(ends.pipe_closed)),
      generation(generation),
      responses(std::move(ends.responses)),
      unread(std::move(ends.unread)),
      process(std::move(process)),
      port(port) {}

SidecarProcess::~SidecarProcess() {
  // These steps run in a fixed order: the kill first, the writer next and pipe_closed last.
  // Implicit member destruction would instead run in reverse declaration order, starting with the
  // guard. terminate_sidecar_process also waits for any holder of process_lock.
  terminate_sidecar_process(*this);
  control_writer.reset();
  responses.close();
  pending.clear();
  unread.reset();
  process.release();
  pipe_closed.reset();
}

Result<void> reap_sidecar_process(const platform::Process* process, std::uint32_t seconds) {
  if (!process) return fail("Desktop sidecar process handle is closed");
  // The wait is bounded by `seconds`. Each of the three outcomes maps to success, a timeout error
  // or a failure error.
  auto waited = process->wait_for(std::chrono::seconds(seconds));
  switch (waited.kind) {
    case platform::Process::WaitResult::Kind::kEnded:
      return {};
    case platform::Process::WaitResult::Kind::kTimedOut:
      return fail("Desktop sidecar process exceeded its bounded reap deadline");
    case platform::Process::WaitResult::Kind::kFailed:
      break;
  }
  // Both kFailed and any kind outside the switch reach this error, which carries the raw wait
  // code.
  return fail("wait for Desktop sidecar process failed: WAIT_EVENT(" + std::to_string(waited.raw) + ")");
}

void kill_sidecar_job(ProcessGuard& guard) noexcept {
  // These are the same steps as release, but the handles stay in the guard. A later kill, such as
  // the one in the destructor, can repeat them, and release closes the handles.
  if (guard.job) (void)guard.job->terminate(1);
  (void)reap_sidecar_process(guard.process ? &*guard.process : nullptr, 1);
}

void terminate_sidecar_process(SidecarProcess& sidecar) noexcept {
  // process_lock serialises kills of the same guard that come from different threads.
  std::lock_guard lock(sidecar.process_lock);
  kill_sidecar_job(sidecar.process);
}

void terminate_and_drop_sidecar_process(std::unique_ptr<SidecarProcess> sidecar) noexcept {
  if (!sidecar) return;
  terminate_sidecar_process(*sidecar);
  // The reset runs the destructor, which terminates the Job once more before dropping the record.
  sidecar.reset();
}

// --- Pieces ------------------------------------------------------------------------------------

std::string control_pipe_base_name(std::uint32_t host_pid, std::uint64_t generation, std::string_view uuid) {
  // Host pid 4120, generation 3 and uuid "abc" give "ovisk-desktop-4120-3-abc", so names differ
  // across hosts and across runs.
  return "ovisk-desktop-" + std::to_string(host_pid) + "-" + std::to_string(generation) + "-" +
         std::string(uuid);
}

fs::path capture_log_path(const fs::path& logs, std::uint64_t generation) {
  return logs / ("host-sidecar-" + std::to_string(generation) + ".log");
}

Result<void> rotate_capture_log(const fs::path& capture) {
  std::error_code ec;
  const auto size = fs::file_size(capture, ec);
  // Nothing rotates when the file is missing or below 5 MiB; a file of exactly 5 MiB rotates.
  if (ec || size < kCaptureRotationSize) return {};
  auto numbered = [&capture](int i) {
    if (i == 0) return capture;
    fs::path p = capture;
    p += "." + std::to_string(i);
    return p;
  };
  // Rotation runs in descending order: .2 to .3, then .1 to .2, then the log to .1. Each target
  // has therefore already moved on before it is replaced, and only the old .3 is lost. Missing
  // sources are skipped, so gaps in the numbering are fine.
  for (int i = 3; i >= 1; --i) {
    const fs::path source = numbered(i - 1);
    const fs::path target = numbered(i);
    const auto status = fs::status(source, ec);
    if (ec || !fs::exists(status)) continue;  // no such file
    fs::remove(target, ec);
    // Not std::filesystem::rename: on mingw its error is a C library errno, not the system's.
    OVISK_TRY(platform::replace_file(source, target));
  }
  return {};
}

std::u16string simplify_program_path(std::u16string_view path) {
  constexpr std::u16string_view kVerbatimUnc = u"\\\\?\\UNC\\";
  constexpr std::u16string_view kVerbatim = u"\\\\?\\";
  if (path.starts_with(kVerbatimUnc)) return u"\\\\" + std::u16string(path.substr(kVerbatimUnc.size()));
  // Only the drive form "\\?\C:\" is stripped: "\\?\C:\app\x.exe" becomes "C:\app\x.exe", while
  // "\\?\Volume{...}\x" is kept. For UNC paths, "\\?\UNC\srv\share\x" becomes "\\srv\share\x".
  if (path.starts_with(kVerbatim) && path.size() >= 7 && path[5] == u':' && path[6] == u'\\') {
    return std::u16string(path.substr(kVerbatim.size()));
  }
  return std::u16string(path);
}

std::vector<std::string> sidecar_command_args(const SidecarOptions& o) {
  using platform::path_text;
  // Each option name is followed by its value. The distribution channel and update mode are fixed
  // values, not taken from the options, and paths pass through path_text.
  return {
      "--requested-port",         std::to_string(o.requested_port),
      "--desktop-install-id",     o.install_id,
      "--host-state-dir",         path_text(o.host_state_dir),
      "--desktop-install-lock-dir", path_text(o.install_lock_dir),
      "--runtime-dir",            path_text(o.runtime_dir),
      "--default-project-cwd",    path_text(o.default_project_cwd),
      "--distribution-channel",   "windows",
      "--update-mode",            std::string(kSidecarUpdateMode),
      "--sidecar-generation",     std::to_string(o.generation),
      "--control-pipe",           o.control_pipe,
      "--host-capture-path",      path_text(o.capture_path),
      "--config-dir",             path_text(o.config_dir),
      "--log-dir",                path_text(o.log_dir),
      "--gui-path",               o.gui_path,
      "--tiktoken-cache-dir",     path_text(o.tiktoken_cache_dir),
  };
}

}  // namespace ovisk::host
