#include "ovisk/platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "ovisk/platform/os_error.h"

extern char** environ;

namespace ovisk::platform {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// ---------------------------------------------------------------------------------------------
// The keeper. It runs in a child forked from a process that may have other threads, so from the
// fork on it uses only system calls and stack memory: no allocation, no locks, no stdio.

// What the keeper reports to the Job's owner: the child's pid (with a pidfd of it attached), or
// the errno of a failed start.
struct KeeperReport {
  std::int32_t failed;
  std::int32_t value;
};

struct KeeperArgs {
  int channel;
  int input;
  int output;
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int max_fd;  // for systems without close_range
};

void close_from(int first, int last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) {
    return;
  }
  for (int fd = first; fd <= last; ++fd) ::close(fd);
}

// Closes every descriptor except the `count` (sorted, distinct) ones in `keep`.
void close_all_except(const int* keep, int count, int max_fd) {
  int next = 0;
  for (int i = 0; i < count; ++i) {
    close_from(next, keep[i] - 1);
    next = keep[i] + 1;
  }
  close_from(next, max_fd > 0 ? max_fd : 0x7fffffff);
}

void sort3(int* v) {
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j)
      if (v[j] < v[i]) std::swap(v[i], v[j]);
}

void reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void sleep_ms(long ms) {
  timespec ts{0, ms * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void reap_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

bool send_report(int channel, KeeperReport report, int fd_to_pass) {
  iovec iov{&report, sizeof report};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd_to_pass >= 0) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd_to_pass, sizeof(int));
  }
  while (true) {
    ssize_t n = ::sendmsg(channel, &msg, MSG_NOSIGNAL);
    if (n >= 0) return n == static_cast<ssize_t>(sizeof report);
    if (errno != EINTR) return false;
  }
}

// Small, allocation-free text helpers for /proc paths.
char* append_text(char* out, const char* text) {
  while (*text) *out++ = *text++;
  *out = '\0';
  return out;
}
char* append_number(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
  return out;
}

// Reads the state and the parent pid from "/proc/<pid>/stat".
bool read_stat(long pid, char& state, long& ppid) {
  char path[48];
  append_text(append_number(append_text(path, "/proc/"), pid), "/stat");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
  char* p = nullptr;
  for (char* c = buf; *c; ++c)
    if (*c == ')') p = c;
  if (!p || p[1] != ' ' || p[2] == '\0' || p[3] != ' ') return false;
  state = p[2];
  p += 4;
  long value = 0;
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
  ppid = value;
  return true;
}

struct LinuxDirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

int pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// One pass over the descendants: the processes found, each stopped and held by a pidfd.
struct TreePass {
  static constexpr int kCapacity = 256;  // more wait for the next pass
  pid_t pids[kCapacity];
  int fds[kCapacity];
  int count = 0;
};

// Takes one child of `parent` into the pass: a pidfd first, then the check that it is still the
// child of `parent` (so a pid reused by a stranger is never signalled), then SIGSTOP, so that it
// forks nothing more while the walk goes on. A stopped parent reaps nothing, so the pids of its
// children stay theirs until the pass has them.
void take_child(TreePass& pass, long parent, long child) {
  if (pass.count >= TreePass::kCapacity) return;
  int fd = pidfd_open(static_cast<pid_t>(child));
  if (fd < 0) return;
  char state = 0;
  long ppid = 0;
  // A zombie stays in the walk: the leader of a process whose other threads are still ending
  // shows as one, and its children wait below those threads.
  if (!read_stat(child, state, ppid) || ppid != parent) {
    ::close(fd);
    return;
  }
  if (pidfd_signal(fd, SIGSTOP) != 0) {
    ::close(fd);
    return;
  }
  pass.pids[pass.count] = static_cast<pid_t>(child);
  pass.fds[pass.count] = fd;
  ++pass.count;
}

// Scans every process of the system for the children of `pid`.
void take_children_by_scan(TreePass& pass, long pid) {
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  alignas(8) char entries[4096];
  while (true) {
    long n = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* entry = reinterpret_cast<LinuxDirent64*>(entries + off);
      off += entry->d_reclen;
      long child = 0;
      const char* c = entry->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) child = child * 10 + (*c - '0');
      if (*c != '\0' || child <= 0) continue;
      char state = 0;
      long ppid = 0;
      if (read_stat(child, state, ppid) && ppid == pid) take_child(pass, pid, child);
    }
  }
  ::close(proc);
}

// Reads "/proc/<pid>/task/<tid>/children" for every thread of `pid` into the pass.
void take_children(TreePass& pass, long pid) {
  char task_dir[48];
  append_text(append_number(append_text(task_dir, "/proc/"), pid), "/task");
  int dir = ::open(task_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[2048];
  while (true) {
    long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* entry = reinterpret_cast<LinuxDirent64*>(entries + off);
      off += entry->d_reclen;
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      char path[96];
      append_text(append_text(append_text(path, entry->d_name), "/"), "children");
      int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        // A kernel without CONFIG_PROC_CHILDREN (or a thread that just ended): find the children
        // by their parent instead.
        ::close(dir);
        take_children_by_scan(pass, pid);
        return;
      }
      if (fd < 0) continue;
      char buf[1024];
      long value = 0;
      bool in_number = false;
      while (true) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
          if (buf[i] >= '0' && buf[i] <= '9') {
            value = value * 10 + (buf[i] - '0');
            in_number = true;
          } else if (in_number) {
            take_child(pass, pid, value);
            value = 0;
            in_number = false;
          }
        }
      }
      if (in_number) take_child(pass, pid, value);
      ::close(fd);
    }
  }
  ::close(dir);
}

// Ends every descendant of this process, whatever its session or process group: each pass stops
// the whole tree from the top down, then kills what it stopped. Orphans of killed processes come
// to this process (a subreaper), so passes repeat until this process has no child left at all.
void kill_tree() {
  const long self = ::getpid();
  for (int round = 0; round < 5000; ++round) {
    TreePass pass;
    take_children(pass, self);
    for (int i = 0; i < pass.count; ++i) take_children(pass, pass.pids[i]);
    for (int i = 0; i < pass.count; ++i) {
      pidfd_signal(pass.fds[i], SIGKILL);
      ::close(pass.fds[i]);
    }
    pid_t r;
    do {
      r = ::waitpid(-1, nullptr, WNOHANG);
    } while (r > 0 || (r < 0 && errno == EINTR));
    if (r < 0 && errno == ECHILD) return;
    sleep_ms(1);
  }
}

void on_sigchld(int) {}

[[noreturn]] void exec_child(const KeeperArgs& a, int exec_w) {
  reset_signals();
  // The child must not outlive its keeper.
  pid_t keeper = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != keeper) ::_exit(127);
  int err = 0;
  if (::chdir(a.cwd) != 0) {
    err = errno;
  } else {
    // Lift every descriptor above 2 first: any of them may sit on 0, 1 or 2 now.
    int in = ::fcntl(a.input, F_DUPFD_CLOEXEC, 3);
    int out = ::fcntl(a.output, F_DUPFD_CLOEXEC, 3);
    int ew = ::fcntl(exec_w, F_DUPFD_CLOEXEC, 3);
    if (in < 0 || out < 0 || ew < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(out, 2) < 0) {
      err = errno;
    } else {
      exec_w = ew;
      close_from(3, ew - 1);
      close_from(ew + 1, a.max_fd > 0 ? a.max_fd : 0x7fffffff);
      ::execve(a.program, a.argv, a.envp);
      err = errno;
    }
  }
  while (::write(exec_w, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Blocks SIGCHLD (it is let through only while waiting) and returns the mask to wait with.
sigset_t block_sigchld() {
  struct sigaction chld {};
  chld.sa_handler = on_sigchld;
  ::sigaction(SIGCHLD, &chld, nullptr);
  sigset_t blocked, waiting;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &blocked, &waiting);
  ::sigdelset(&waiting, SIGCHLD);
  return waiting;
}

// The inner keeper: the child's parent, in a process group of its own. It starts the child,
// reports it to the owner and reaps what ends below it. It watches the owner's side as the outer
// keeper does, so a stopped or hung partner holds nothing up: on a request, on the end of the
// owner's side or when the outer keeper ends (`life` reaches its end), it ends every descendant
// itself and exits.
[[noreturn]] void run_inner_keeper(const KeeperArgs& a, int life) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const sigset_t waiting = block_sigchld();

  int exec_pipe[2];
  int err = 0;
  pid_t child = -1;
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    err = errno;
  } else {
    child = ::fork();
    if (child == 0) {
      ::close(exec_pipe[0]);
      exec_child(a, exec_pipe[1]);
    }
    if (child < 0) err = errno;
    ::close(exec_pipe[1]);
    if (child > 0) {
      ssize_t n;
      do {
        n = ::read(exec_pipe[0], &err, sizeof err);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) err = 0;  // closed by a successful exec
    }
    ::close(exec_pipe[0]);
  }
  ::close(a.input);
  if (a.output != a.input) ::close(a.output);

  if (err != 0) {
    if (child > 0) ::waitpid(child, nullptr, 0);
    send_report(a.channel, KeeperReport{1, err}, -1);
    ::_exit(0);
  }
  // A pidfd made here names the right process: the child cannot be reaped before this process
  // reaps it.
  int pidfd = pidfd_open(child);
  send_report(a.channel, KeeperReport{0, child}, pidfd);
  if (pidfd >= 0) ::close(pidfd);

  while (true) {
    reap_children();
    // Neither is read: the outer keeper sees the same request on the shared socket.
    pollfd pfds[2] = {{life, POLLIN, 0}, {a.channel, POLLIN, 0}};
    int r = ::ppoll(pfds, 2, nullptr, &waiting);
    if (r < 0 && errno == EINTR) continue;
    kill_tree();
    ::_exit(0);
  }
}

// The outer keeper: the owner's child, leading a new session. It starts the inner keeper and
// waits for a request, for the end of the owner's side (the owner exited or died) or for the
// inner keeper's end; each ends every descendant. Both keepers are subreapers, so orphans of
// the tree (double-forked daemons among them) stay below one of them: killing or stopping either
// keeper still ends the whole tree, only killing both at once lets it escape.
[[noreturn]] void run_keeper(const KeeperArgs& a) {
  ::setsid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  reset_signals();
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, nullptr);

  int keep[3] = {a.channel, a.input, a.output};
  sort3(keep);
  int distinct[3];
  int count = 0;
  for (int fd : keep)
    if (count == 0 || distinct[count - 1] != fd) distinct[count++] = fd;
  close_all_except(distinct, count, a.max_fd);

  const sigset_t waiting = block_sigchld();
  int life[2];
  pid_t inner = -1;
  int err = 0;
  if (::pipe2(life, O_CLOEXEC) != 0) {
    err = errno;
  } else {
    inner = ::fork();
    if (inner == 0) {
      ::close(life[1]);
      run_inner_keeper(a, life[0]);
    }
    if (inner < 0) err = errno;
    ::close(life[0]);
  }
  ::close(a.input);
  if (a.output != a.input) ::close(a.output);
  if (err != 0) {
    send_report(a.channel, KeeperReport{1, err}, -1);
    ::_exit(0);
  }

  while (true) {
    bool inner_ended = false;
    pid_t r;
    while ((r = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
      if (r == inner) inner_ended = true;
    }
    if (inner_ended) break;
    pollfd pfd{a.channel, POLLIN, 0};
    int n = ::ppoll(&pfd, 1, nullptr, &waiting);
    if (n < 0 && errno == EINTR) continue;
    break;  // a request, the end of the owner's side or any failure
  }
  kill_tree();
  ::_exit(0);
}

// ---------------------------------------------------------------------------------------------

void reap_keeper(pid_t pid) {
  if (pid <= 0) return;
  pid_t r;
  do {
    r = ::waitpid(pid, nullptr, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != 0) return;
  // The keeper is ending its session; collect it without blocking the owner.
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
  }
}

}  // namespace

// --- Process -----------------------------------------------------------------------------------

Result<Process> Process::open(std::uint32_t pid) {
  int fd = pidfd_open(static_cast<pid_t>(pid));
  if (fd < 0) return fail(last_os_error());
  Process p;
  p.pid_ = pid;
  p.handle_.reset(fd);
  return p;
}

Process::WaitResult Process::wait_for(std::chrono::milliseconds limit) const {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    pollfd pfd{handle_.get(), POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (r > 0) return {WaitResult::Kind::kEnded};
    if (r == 0) return {WaitResult::Kind::kTimedOut};
    if (errno != EINTR) return {WaitResult::Kind::kFailed, 0xFFFFFFFFu};
  }
}

// --- StdioHandle -------------------------------------------------------------------------------

Result<StdioHandle> StdioHandle::open_append(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error());
  StdioHandle h;
  h.handle_.reset(fd);
  return h;
}

Result<StdioHandle> StdioHandle::open_null_input() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  StdioHandle h;
  h.handle_.reset(fd);
  return h;
}

Result<void> StdioHandle::make_inheritable() { return {}; }

// --- ProcessAttributeList ----------------------------------------------------------------------

Result<ProcessAttributeList> ProcessAttributeList::build(const Job&,
                                                         std::span<const StdioHandle* const>) {
  return ProcessAttributeList();
}
ProcessAttributeList::ProcessAttributeList(ProcessAttributeList&&) noexcept = default;
ProcessAttributeList& ProcessAttributeList::operator=(ProcessAttributeList&&) noexcept = default;
ProcessAttributeList::~ProcessAttributeList() = default;

// --- Job ---------------------------------------------------------------------------------------

Result<Job> Job::create(std::chrono::milliseconds end_limit) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(last_os_error());
  Job job;
  job.control_.reset(fds[0]);
  job.keeper_end_.reset(fds[1]);
  job.end_limit_ = end_limit;
  return job;
}

// A moved-from Job names no keeper, so that dropping it reaps nothing.
Job::Job(Job&& other) noexcept
    : control_(std::move(other.control_)),
      keeper_end_(std::move(other.keeper_end_)),
      keeper_(std::move(other.keeper_)),
      keeper_pid_(std::exchange(other.keeper_pid_, -1)),
      end_limit_(other.end_limit_) {}

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    close();
    control_ = std::move(other.control_);
    keeper_end_ = std::move(other.keeper_end_);
    keeper_ = std::move(other.keeper_);
    keeper_pid_ = std::exchange(other.keeper_pid_, -1);
    end_limit_ = other.end_limit_;
  }
  return *this;
}

Job::~Job() { close(); }

void Job::close() {
  // Closing our side is each keeper's signal to end the session.
  control_.reset();
  keeper_end_.reset();
  const pid_t pid = std::exchange(keeper_pid_, -1);
  const Process keeper = std::move(keeper_);
  if (pid > 0 && keeper.handle_) {
    // The outer keeper ends once the tree has; one that has not by the deadline is stopped or hung
    // and is killed (the inner keeper then ends the tree, if it has not already).
    if (keeper.wait_for(end_limit_).kind != Process::WaitResult::Kind::kEnded) {
      pidfd_signal(keeper.handle_.get(), SIGKILL);
      (void)keeper.wait_for(end_limit_);
    }
  }
  reap_keeper(pid);
}

Result<void> Job::set_kill_on_close() { return {}; }

Result<Process> Job::spawn(ProcessAttributeList, const ProcessStart& start) {
  if (!keeper_end_ || !start.input || !start.output) return fail(os_error(EINVAL));

  // Everything the keeper needs is made before the fork.
  std::string program = start.program.native();
  std::string cwd = start.working_dir.native();
  std::vector<std::string> storage;
  storage.reserve(start.args.size() + 1);
  storage.push_back(program);
  for (const auto& a : start.args) storage.push_back(a);
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  long max_fd = ::sysconf(_SC_OPEN_MAX);

  KeeperArgs args{keeper_end_.get(), start.input->handle_.get(), start.output->handle_.get(),
                  program.c_str(),   argv.data(),                environ,
                  cwd.c_str(),       static_cast<int>(max_fd > 0 ? max_fd : 65536)};

  pid_t pid = ::fork();
  if (pid < 0) return fail(last_os_error());
  if (pid == 0) run_keeper(args);

  keeper_end_.reset();
  keeper_pid_ = pid;
  // Not reaped yet, so the pid is still the keeper's.
  keeper_.pid_ = static_cast<std::uint32_t>(pid);
  keeper_.handle_.reset(pidfd_open(pid));

  KeeperReport report{};
  iovec iov{&report, sizeof report};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(control_.get(), &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(last_os_error());
  int pidfd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&pidfd, CMSG_DATA(c), sizeof(int));
    }
  }
  if (n != static_cast<ssize_t>(sizeof report)) {
    if (pidfd >= 0) ::close(pidfd);
    return fail(os_error(ECHILD));  // the keeper ended before it reported
  }
  if (report.failed) return fail(os_error(report.value));
  if (pidfd < 0) pidfd = pidfd_open(report.value);
  if (pidfd < 0) return fail(last_os_error());
  Process p;
  p.pid_ = static_cast<std::uint32_t>(report.value);
  p.handle_.reset(pidfd);
  return p;
}

Result<void> Job::terminate(std::uint32_t) {
  if (!control_ || keeper_pid_ < 0) return {};
  const char request = 'k';
  while (::send(control_.get(), &request, 1, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  return {};
}

Result<bool> Job::contains(const Process& process) const {
  if (keeper_pid_ < 0) return false;
  // A process of the Job descends from the keeper: orphans are reparented to one of the keepers,
  // which are subreapers. The keeper's pid stays its own until this process reaps it.
  long pid = static_cast<long>(process.pid());
  for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
    char state = 0;
    long ppid = 0;
    if (!read_stat(pid, state, ppid)) {
      if (depth == 0) return fail(os_error(ESRCH));
      return false;
    }
    if (ppid == keeper_pid_) return true;
    pid = ppid;
  }
  return false;
}

}  // namespace ovisk::platform
