/*
 * Starts a program with posix_spawn as a child that is detached from this process: a new session,
 * standard streams on /dev/null, descriptors from 3 up closed, an empty signal mask and every
 * signal at its default. poll and wait reap it with waitpid and keep the exit code. Later calls,
 * terminate included, then use that cached code rather than the pid, which may since have been
 * reused.
 */
#include "ovisk/platform/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "ovisk/platform/os_error.h"

extern char** environ;

namespace ovisk::platform {
namespace {

// A signal's death maps to 128 plus its number, e.g. SIGKILL (9) gives 137. Any other status gives
// 255.
std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 255;
}

}  // namespace

Result<DetachedProcess> DetachedProcess::start(const fs::path& program, const std::vector<std::string>& args,
                                               const fs::path& working_dir) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into argv_text, which must outlive the posix_spawn call below.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  // Standard input, output and error are the null device, and nothing else opened here without
  // close-on-exec reaches the child: one that outlives this process keeps no reader of this
  // process's output waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Standard error duplicates standard output, so both go to the same /dev/null descriptor.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // With SETSIGDEF given a full set, even signals this process ignores start at their default in
  // the child.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return fail(os_error(rc));
  DetachedProcess p;
  p.pid_ = static_cast<std::uint32_t>(pid);
  return p;
}

Result<std::optional<std::uint32_t>> DetachedProcess::poll() {
  if (exit_code_) return exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(last_os_error());
  // Zero from waitpid means the child still runs, which is reported as an empty optional.
  if (r == 0) return std::optional<std::uint32_t>();
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

Result<void> DetachedProcess::terminate(std::uint32_t) {
  if (exit_code_) return {};
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0) return fail(last_os_error());
  return {};
}

Result<void> DetachedProcess::wait() {
  if (exit_code_) return {};
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(last_os_error());
  exit_code_ = exit_code_of(status);
  return {};
}

// /proc/self/cmdline holds zero-terminated arguments, e.g. "prog\0-a\0" gives {"prog", "-a"} and
// then {"-a"}. The last zero ends the loop without adding an empty entry. The program's own name
// is dropped.
Result<std::vector<std::string>> current_process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return fail("read this process's command line");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace ovisk::platform
