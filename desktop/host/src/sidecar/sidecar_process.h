#pragma once

// One attempt to start the sidecar and the record of a running one. The sidecar runs inside a Job
// with a fixed command line of 15 options, its output appended to a capture log, and speaks with
// the host over a private control pipe that it opens by name.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovisk/base/error.h"
#include "ovisk/base/json.h"
#include "ovisk/platform/control_pipe.h"
#include "ovisk/platform/process.h"
#include "sidecar/control_pipe.h"
#include "sidecar/readiness.h"
#include "state/app_state.h"
#include "state/host_paths.h"

namespace ovisk::host {

// The sidecar's operating-system objects. Dropping the guard terminates the Job (exit code 1),
// waits up to 1 second for the process and closes both handles; closing the Job waits, within
// its end limit, until the Job's processes have ended (see platform::Job).
struct ProcessGuard {
  ProcessGuard() = default;
  ProcessGuard(platform::Process p, platform::Job j) : process(std::move(p)), job(std::move(j)) {}
  ProcessGuard(ProcessGuard&& other) noexcept;
  ProcessGuard& operator=(ProcessGuard&& other) noexcept;
  ProcessGuard(const ProcessGuard&) = delete;
  ProcessGuard& operator=(const ProcessGuard&) = delete;
  ~ProcessGuard() { release(); }
  void release() noexcept;

  std::optional<platform::Process> process;
  std::optional<platform::Job> job;
};

// One running sidecar.
struct SidecarProcess {
  SidecarProcess(ControlPipeEnds ends, std::uint64_t generation, ProcessGuard process,
                 std::uint16_t port);
  SidecarProcess(const SidecarProcess&) = delete;
  SidecarProcess& operator=(const SidecarProcess&) = delete;
  // Terminates the Job first, then releases the pipe, the channel, the pending messages and the
  // guard: every process of the run ends, and with it the reader thread.
  ~SidecarProcess();

  std::shared_ptr<ControlWriter> control_writer;
  std::shared_ptr<std::atomic<bool>> pipe_closed;
  const std::uint64_t generation;
  std::mutex responses_lock;
  ControlReceiver responses;
  std::mutex pending_lock;
  std::deque<json::Value> pending;
  std::shared_ptr<UnreadMessages> unread;  // what the channel and `pending` hold, within its limits
  std::mutex process_lock;
  ProcessGuard process;
  const std::uint16_t port;
  std::mutex request_lock;
};

// Waits at most `seconds` for the process to end.
Result<void> reap_sidecar_process(const platform::Process* process, std::uint32_t seconds);
// Terminates the guard's Job (exit code 1) and waits up to 1 second; errors are ignored and the
// handles stay in the guard.
void kill_sidecar_job(ProcessGuard& guard) noexcept;
void terminate_sidecar_process(SidecarProcess& sidecar) noexcept;
void terminate_and_drop_sidecar_process(std::unique_ptr<SidecarProcess> sidecar) noexcept;

// --- The pieces of an attempt ------------------------------------------------------------------

inline constexpr std::uint64_t kCaptureRotationSize = 5'242'880;
// What "--update-mode" names: the window shell's own updater.
inline constexpr std::string_view kSidecarUpdateMode = "shell-updater";
inline constexpr std::string_view kTokenizerCacheDir = "sidecar/ovisk-sidecar/_internal/ovisk/tokenizer_cache";

// "ovisk-desktop-{host pid}-{generation}-{uuid}": the pipe's name after "\\.\pipe\" (on POSIX the
// name of the socket's private folder).
std::string control_pipe_base_name(std::uint32_t host_pid, std::uint64_t generation, std::string_view uuid);

// "host-sidecar-{generation}.log" in the logs directory.
std::filesystem::path capture_log_path(const std::filesystem::path& logs, std::uint64_t generation);

// Before a spawn: a capture log of at least 5 MiB moves to ".1" (".1" to ".2", ".2" to ".3",
// replacing it). A failed rename is returned as the file-system error itself.
Result<void> rotate_capture_log(const std::filesystem::path& capture);

// A verbatim drive path ("\\?\C:\...") loses its prefix and a verbatim UNC path ("\\?\UNC\...")
// becomes the ordinary UNC path; anything else stays.
std::u16string simplify_program_path(std::u16string_view path);

struct SidecarOptions {
  std::uint16_t requested_port = 0;
  std::string install_id;
  std::filesystem::path host_state_dir;
  std::filesystem::path install_lock_dir;
  std::filesystem::path runtime_dir;
  std::filesystem::path default_project_cwd;
  std::uint64_t generation = 0;
  std::string control_pipe;
  std::filesystem::path capture_path;
  std::filesystem::path config_dir;
  std::filesystem::path log_dir;
  std::string gui_path;
  std::filesystem::path tiktoken_cache_dir;
};
// The 15 options in their order, each name followed by its value: 30 items.
std::vector<std::string> sidecar_command_args(const SidecarOptions& options);

// Accepts the pipe's client and checks that it is the sidecar or a process of its Job. A watchdog
// connects once the sidecar has ended, or after `watchdog_delay` at the latest, so the wait lasts
// no longer; either way the attempt fails as timed out (the chain tells an ended sidecar apart).
Result<platform::PipeConnection> accept_control_pipe_client(platform::PipeListener listener,
                                                            const platform::Process& sidecar,
                                                            const platform::Job& job,
                                                            std::chrono::milliseconds watchdog_delay);
void run_accept_watchdog(std::string pipe_name, std::chrono::milliseconds delay,
                         platform::Process sidecar) noexcept;

struct SpawnLimits {
  std::chrono::milliseconds accept_timeout{20'000};
  ReadinessLimits readiness{};
  // How long dropping the run waits for its Job to end before it kills a keeper that has not.
  std::chrono::milliseconds job_end = platform::kJobEndLimit;
};

// One attempt to start the sidecar, up to its readiness. Errors include a StartupFailure when
// the sidecar refused the start.
Result<std::unique_ptr<SidecarProcess>> spawn_sidecar(const HostPaths& paths,
                                                      const ProductFamilyDirs& dirs,
                                                      const std::filesystem::path& project_dir,
                                                      std::uint16_t requested_port,
                                                      std::uint64_t generation,
                                                      std::string_view gui_path,
                                                      const SpawnLimits& limits = {});

}  // namespace ovisk::host
