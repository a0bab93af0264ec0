/*
 * Starts children on POSIX by fork and exec and tracks them by process id. spawn builds the
 * argument vector and forks, and the child runs exec_child, which changes folder, closes stray
 * descriptors and execs. A close-on-exec pipe carries the child's errno back when chdir or exec
 * fails, so the parent sees a failed launch as an error rather than as a running child. wait and
 * has_ended reap the child once and keep its exit code in reaped_ and exit_code_, so later calls
 * answer from that. terminate sends SIGKILL and leaves the reaping to those waits.
 */
#include "child_process.h"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <utility>

#include "ovisk/platform/os_error.h"

namespace ovisk::updater_helper {
namespace {

// Splits at each single space and drops empty pieces, so runs of spaces add no empty argument: "/P
// /UPDATE" gives {"/P", "/UPDATE"}. No quoting is honoured, so a space inside a value always
// splits it.
std::vector<std::string> split_at_spaces(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(const char* program, char* const* argv, const char* dir, int error_fd) {
  // The chdir runs in the child after fork, so the parent's folder is untouched. If it fails, the
  // errno goes back through the pipe and the child ends with 127.
  if (::chdir(dir) != 0) {
    int e = errno;
    (void)!::write(error_fd, &e, sizeof e);
    ::_exit(127);
  }
  // Nothing beyond standard input, output and error reaches the child; the error pipe closes on
  // exec by itself.
  if (error_fd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(error_fd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(error_fd + 1), ~0u, 0u);
  ::execv(program, argv);
  // This is reached only when execv fails; the errno goes to the parent through the pipe.
  int e = errno;
  (void)!::write(error_fd, &e, sizeof e);
  ::_exit(127);
}

Result<pid_t> spawn(const fs::path& program, const std::vector<std::string>& args,
                    const fs::path& dir) {
  // items owns the strings that argv points into, so it must outlive every use of argv. Its first
  // item is the program's own path.
  std::vector<std::string> items;
  items.push_back(program.native());
  items.insert(items.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& item : items) argv.push_back(item.data());
  argv.push_back(nullptr);
  std::string dir_text = dir.native();

  int pipe_fds[2];
  // O_CLOEXEC makes a successful exec close the child's write end, which is what lets the parent's
  // read return 0.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(platform::last_os_error());
  pid_t pid = ::fork();
  if (pid < 0) {
    Error e = platform::last_os_error();
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return fail(std::move(e));
  }
  // On the child side exec_child never returns: it either replaces the process or exits.
  if (pid == 0) {
    ::close(pipe_fds[0]);
    exec_child(items.front().c_str(), argv.data(), dir_text.c_str(), pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  // The pipe ends without data when exec succeeded.
  int child_errno = 0;
  ssize_t n;
  do {
    // This blocks until the child either execs (end of data, n == 0) or writes its errno (n > 0);
    // EINTR retries the read.
    n = ::read(pipe_fds[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  // On a failed launch the child has already exited with 127. It is reaped here so no zombie is
  // left, and the error returned is the child's errno, not anything from the wait.
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(platform::os_error(child_errno));
  }
  return pid;
}

// A normal exit gives its status, and a signal gives 128 plus the signal number, as shells do: a
// SIGKILL (9) yields 137.
std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
}

}  // namespace

// The moved-from object is left marked reaped with pid 0, so its wait, has_ended and terminate
// return at once without touching any process.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      reaped_(std::exchange(other.reaped_, true)),
      exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, 0);
    reaped_ = std::exchange(other.reaped_, true);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

// An unreaped child is left to run; it is reparented when this process ends.
ChildProcess::~ChildProcess() = default;

// There is nothing to release: on POSIX a process id holds no resource here.
void ChildProcess::release() {}

Result<std::uint32_t> ChildProcess::wait() {
  // Once reaped, the pid may belong to another process, so the stored code is given instead of
  // waiting again.
  if (reaped_) return exit_code_;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0) {
    if (errno != EINTR) return fail(platform::last_os_error().context("wait for Windows updater process failed"));
  }
  reaped_ = true;
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

Result<bool> ChildProcess::has_ended() {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(platform::last_os_error());
  if (r == 0) return false;
  reaped_ = true;
  exit_code_ = exit_code_of(status);
  return true;
}

// The exit code argument is ignored on POSIX; wait will then report 137 from the signal.
Result<void> ChildProcess::terminate(std::uint32_t) {
  if (reaped_) return {};
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0) return fail(platform::last_os_error());
  return {};
}

Result<ChildProcess> run_hidden_program(const fs::path& program, const std::string& parameters) {
  // The program's own folder becomes the child's current folder; a bare name runs in ".".
  fs::path dir = program.has_parent_path() ? program.parent_path() : fs::path(".");
  auto pid = spawn(program, split_at_spaces(parameters), dir);
  if (!pid) return fail(std::move(pid.error()).context("launch NSIS updater"));
  ChildProcess child;
  child.pid_ = static_cast<std::uint32_t>(*pid);
  return child;
}

Result<ChildProcess> start_program(const fs::path& program, const std::vector<std::string>& args,
                                   const fs::path& working_dir) {
  OVISK_TRY_ASSIGN(pid_t pid, spawn(program, args, working_dir));
  ChildProcess child;
  child.pid_ = static_cast<std::uint32_t>(pid);
  return child;
}

}  // namespace ovisk::updater_helper
