/*
 * Launches the sidecar inside a Job that kills its processes on close, with its output sent to a
 * rotated capture log and its input read from a null handle. It then waits for the sidecar to
 * connect to a per-attempt control pipe and checks who connected. It starts a reader on that
 * connection and waits for the first readiness message, which supplies the port. While the accept
 * is pending, a detached watchdog thread connects to the pipe itself if nobody else has by the
 * deadline, so the blocking accept always returns. When the host's own process id is found as the
 * client, that is reported as a timeout. Once the process exists, a ProcessGuard holds both it and
 * the Job.
 */
#include "sidecar/sidecar_process.h"

#include <string>
#include <system_error>
#include <thread>

#include "ovisk/host/app_config.h"
#include "ovisk/platform/system.h"
#include "sidecar/launch_env.h"

namespace ovisk::host {

namespace fs = std::filesystem;

// --- Accepting the client ----------------------------------------------------------------------

void run_accept_watchdog(std::string pipe_name, std::chrono::milliseconds delay,
                         platform::Process sidecar) noexcept {
  // The deadline is fixed before waiting, so a wait that fails early still sleeps only until the
  // original delay runs out, not for a whole extra delay.
  const auto deadline = std::chrono::steady_clock::now() + delay;
  // The sidecar's end cuts the wait short: nothing of it can connect any more.
  if (sidecar.wait_for(delay).kind == platform::Process::WaitResult::Kind::kFailed) {
    // A failed wait says nothing about the sidecar, so the watchdog falls back to plain time.
    std::this_thread::sleep_until(deadline);
  }
  // Taken by the sidecar or gone by now, unless nobody connected: then this connection ends the
  // accept, which recognises the host itself as the client.
  (void)platform::open_pipe(pipe_name);
}

// Consumes the listener and returns the connected, verified, nonblocking pipe. Every error is
// wrapped with a context naming the step that failed.
Result<platform::PipeConnection> accept_control_pipe_client(platform::PipeListener listener,
                                                            const platform::Process& sidecar,
                                                            const platform::Job& job,
                                                            std::chrono::milliseconds watchdog_delay) {
  // The pid is read once here and compared with the client's pid after the accept returns.
  const std::uint32_t sidecar_pid = sidecar.pid();
  // The detached watchdog needs a Process of its own, because it may outlive this call and the
  // caller's Process.
  auto watched = sidecar.duplicate();
  if (!watched) return fail(std::move(watched.error()).context("connect Desktop control pipe"));
  try {
    // The pipe name is copied into the thread's std::string parameter, and the duplicated process
    // is moved in. Detaching means the thread is never joined. Its late connection is harmless
    // once the accept has finished.
    std::thread(run_accept_watchdog, listener.name(), watchdog_delay, std::move(*watched)).detach();
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("connect Desktop control pipe"));
  }
  // Blocks until some client connects. The watchdog bounds this wait to about watchdog_delay.
  auto connected = std::move(listener).accept();
  if (!connected) return fail(std::move(connected.error()).context("connect Desktop control pipe"));
  auto client = connected->client_process_id();
  if (!client) return fail(std::move(client.error()).context("identify Desktop control-pipe client"));
  // Only the watchdog connects from this process, so our own pid here means the sidecar missed the
  // deadline.
  if (*client == platform::current_process_id()) {
    Error timed_out("Desktop sidecar control-pipe connection timed out");
    // A zero-length wait only polls, to tell an early exit apart from a silent sidecar.
    if (sidecar.wait_for(std::chrono::milliseconds(0)).kind == platform::Process::WaitResult::Kind::kEnded) {
      timed_out = Error("the sidecar exited before it connected").context(timed_out.message());
    }
    return fail(std::move(timed_out));
  }
  // A client other than the sidecar itself is accepted only if it runs inside the sidecar's Job;
  // any other process is refused with both pids in the message.
  if (*client != sidecar_pid) {
    auto process = platform::Process::open(*client);
    if (!process) return fail(std::move(process.error()).context("open Desktop control-pipe client process"));
    auto in_job = job.contains(*process);
    if (!in_job) {
      return fail(std::move(in_job.error()).context("verify Desktop control-pipe client Job identity"));
    }
    if (!*in_job) {
      return fail("Desktop control-pipe client identity mismatch (expected process " +
                  std::to_string(sidecar_pid) + " or its Job, got " + std::to_string(*client) + ")");
    }
  }
  // The mode switch comes after the identity check, so an unverified client's connection is never
  // changed.
  if (auto r = connected->set_nonblocking(); !r) {
    return fail(std::move(r.error()).context("make Desktop control pipe nonblocking"));
  }
  return std::move(*connected);
}

// --- The attempt -------------------------------------------------------------------------------

Result<std::unique_ptr<SidecarProcess>> spawn_sidecar(const HostPaths& paths, const ProductFamilyDirs& dirs,
                                                      const fs::path& project_dir,
                                                      std::uint16_t requested_port, std::uint64_t generation,
                                                      std::string_view gui_path, const SpawnLimits& limits) {
  // The host pid, the generation and a fresh UUID together give each attempt its own pipe name.
  const std::string pipe_base =
      control_pipe_base_name(platform::current_process_id(), generation, platform::new_uuid_v4());
  OVISK_TRY_ASSIGN(platform::PipeListener listener,
                   with_context(platform::PipeListener::create(pipe_base), "create Desktop control pipe"));
  OVISK_TRY_ASSIGN(platform::Job job,
                   with_context(platform::Job::create(limits.job_end), "create Desktop Windows Job Object"));
  // With kill-on-close, dropping the Job's last handle ends every process in it. That is how the
  // guard's Job takes the sidecar down.
  OVISK_TRY(with_context(job.set_kill_on_close(), "configure Desktop Windows Job Object"));

  OVISK_TRY_ASSIGN(fs::path executable, resolve_sidecar_executable(paths));
#ifdef _WIN32
  // On Windows the native path is wide text of 16-bit units, so it is viewed as char16_t without
  // conversion, then rebuilt as a wstring.
  const std::u16string simplified = simplify_program_path(
      std::u16string_view(reinterpret_cast<const char16_t*>(executable.native().data()), executable.native().size()));
  const fs::path program(std::wstring(simplified.begin(), simplified.end()));
#else
  const fs::path& program = executable;
#endif

  const fs::path capture = capture_log_path(dirs.logs, generation);
  // Rotation comes before the open, so this attempt appends to a fresh capture file.
  OVISK_TRY(rotate_capture_log(capture));
  OVISK_TRY_ASSIGN(platform::StdioHandle capture_handle,
                   with_context(platform::StdioHandle::open_append(capture), "open Windows sidecar Host capture"));
  OVISK_TRY_ASSIGN(platform::StdioHandle null_input,
                   with_context(platform::StdioHandle::open_null_input(), "open Windows null input"));
  // Both handles must be inheritable before the attribute list is built from them together with
  // the Job.
  OVISK_TRY(with_context(capture_handle.make_inheritable(), "make Windows sidecar capture handle inheritable"));
  OVISK_TRY(with_context(null_input.make_inheritable(), "make Windows sidecar capture handle inheritable"));
  const platform::StdioHandle* inherited[] = {&capture_handle, &null_input};
  OVISK_TRY_ASSIGN(platform::ProcessAttributeList attributes, platform::ProcessAttributeList::build(job, inherited));

  OVISK_TRY_ASSIGN(fs::path config_dir, resolve_desktop_config_dir(paths));
  OVISK_TRY_ASSIGN(fs::path resource_dir, paths.resource_dir());
  const std::vector<std::string> args = sidecar_command_args(SidecarOptions{
      .requested_port = requested_port,
      .install_id = derive_install_id(config::kIdentifier),
      .host_state_dir = dirs.windows,
      .install_lock_dir = dirs.install_locks,
      .runtime_dir = dirs.runtime,
      .default_project_cwd = project_dir,
      .generation = generation,
      .control_pipe = listener.name(),
      .capture_path = capture,
      .config_dir = config_dir,
      .log_dir = dirs.logs,
      .gui_path = std::string(gui_path),
      .tiktoken_cache_dir = resource_dir / std::string(kTokenizerCacheDir),
  });

  // The process is created directly inside the Job, with dirs.runtime, the null input and the
  // capture handle given in ProcessStart.
  OVISK_TRY_ASSIGN(platform::Process process,
                   with_context(job.spawn(std::move(attributes),
                                          platform::ProcessStart{program, args, dirs.runtime, &null_input,
                                                                 &capture_handle}),
                                "create Desktop sidecar atomically in Windows Job"));
  // The pid is taken before the process moves into the guard, for the later check of the first
  // control message.
  const std::uint32_t pid = process.pid();
  ProcessGuard guard(std::move(process), std::move(job));
  // From here on every failure terminates the Job before the guard's release.

  auto connected = accept_control_pipe_client(std::move(listener), *guard.process, *guard.job, limits.accept_timeout);
  if (!connected) {
    kill_sidecar_job(guard);
    return fail(std::move(connected.error()));
  }
  // The duplicate gives the reader a handle of its own next to the one that
  // start_control_pipe_reader also receives.
  auto reader_handle = connected->duplicate();
  if (!reader_handle) {
    kill_sidecar_job(guard);
    return fail(std::move(reader_handle.error()));
  }
  auto ends = start_control_pipe_reader(std::move(*connected), std::move(*reader_handle), generation);
  if (!ends) {
    kill_sidecar_job(guard);
    return fail(std::move(ends.error()));
  }

  // Waits up to limits.readiness for the sidecar's first response for this generation, passing the
  // reader's unread buffer along.
  auto first = wait_for_sidecar_readiness(ends->responses, generation, limits.readiness, ends->unread.get());
  if (!first) return fail(std::move(first.error()));
  // The first message is checked against the generation, the pid and the requested port, and
  // yields the port the sidecar actually uses. The guard is passed in as well.
  OVISK_TRY_ASSIGN(std::uint16_t port, check_first_control_message(*first, generation, pid, requested_port, guard));
  // The pipe ends, the guard and the port move into the returned SidecarProcess, which from then
  // on owns the sidecar's lifetime.
  return std::make_unique<SidecarProcess>(std::move(*ends), generation, std::move(guard), port);
}

}  // namespace ovisk::host
