#include "ovisk/platform/process_identity.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "ovisk/platform/files.h"
#include "ovisk/platform/os_error.h"

namespace ovisk::platform {
namespace {

constexpr std::uint64_t kFiletimeTicksPerSecond = 10'000'000;
// 1970-01-01 in FILETIME units.
constexpr std::uint64_t kUnixEpochAsFiletime = 116'444'736'000'000'000;

Result<std::string> read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return fail("unexpected number in /proc: " + std::string(text));
  }
  return value;
}

// The start of the process, in clock ticks since boot: field 22 of "stat", read relative to a
// /proc/<pid> folder (or /proc/self). The command name in field 2 may hold spaces and ")".
Result<std::uint64_t> read_start_ticks(int proc_dir) {
  int fd = ::openat(proc_dir, "stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  OwnedHandle stat_fd(fd);
  OVISK_TRY_ASSIGN(std::string stat, read_all(stat_fd.get()));
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return fail("unexpected /proc stat format");
  std::string_view rest = std::string_view(stat).substr(close_paren + 1);
  // After the name: field 3 (state) up to field 22 (starttime).
  for (int field = 3;; ++field) {
    auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return fail("unexpected /proc stat format");
    rest.remove_prefix(start);
    auto end = rest.find(' ');
    std::string_view token = rest.substr(0, end);
    if (field == 22) return parse_u64(token);
    if (end == std::string_view::npos) return fail("unexpected /proc stat format");
    rest.remove_prefix(end);
  }
}

// Seconds since 1970 at boot: the "btime" line of /proc/stat. It moves only when the clock is
// stepped, so every reader gets the same value for a process.
Result<std::uint64_t> read_boot_time() {
  OVISK_TRY_ASSIGN(std::string stat, read_file("/proc/stat"));
  std::string_view rest(stat);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.starts_with("btime ")) return parse_u64(line.substr(6));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return fail("no boot time in /proc/stat");
}

Result<std::uint64_t> creation_time_of(int proc_dir) {
  OVISK_TRY_ASSIGN(std::uint64_t ticks, read_start_ticks(proc_dir));
  OVISK_TRY_ASSIGN(std::uint64_t boot, read_boot_time());
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return fail("clock ticks per second are unknown");
  auto per_second = static_cast<std::uint64_t>(hz);
  return kUnixEpochAsFiletime + (boot + ticks / per_second) * kFiletimeTicksPerSecond +
         (ticks % per_second) * kFiletimeTicksPerSecond / per_second;
}

Error no_such_process() { return os_error(ESRCH); }

bool names_no_process(const Error& e) {
  return e.os_code() == ENOENT || e.os_code() == ESRCH;
}

}  // namespace

Result<std::uint64_t> current_process_creation_time() {
  int fd = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  OwnedHandle self(fd);
  return creation_time_of(self.get());
}

Result<OwnedProcessHandle> OwnedProcessHandle::open(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return fail(no_such_process());
  std::string dir = "/proc/" + std::to_string(pid);
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    Error e = last_os_error();
    return fail(names_no_process(e) ? no_such_process() : std::move(e));
  }
  OwnedHandle proc_dir(dir_fd);
  auto created = creation_time_of(proc_dir.get());
  if (!created) {
    return fail(names_no_process(created.error()) ? no_such_process() : std::move(created.error()));
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) {
    Error e = last_os_error();
    // EINVAL: the id names a thread, not a process.
    return fail(e.os_code() == ESRCH || e.os_code() == EINVAL ? no_such_process() : std::move(e));
  }
  OwnedHandle owned(pidfd);
  // The /proc folder stays bound to the process it was opened on. If that process still exists
  // after pidfd_open, the id could not have been reused in between, so both name one process.
  auto again = read_start_ticks(proc_dir.get());
  if (!again) {
    return fail(names_no_process(again.error()) ? no_such_process() : std::move(again.error()));
  }
  OwnedProcessHandle h;
  h.pid_ = pid;
  h.handle_ = std::move(owned);
  h.creation_time_ = *created;
  return h;
}

Result<std::uint64_t> OwnedProcessHandle::creation_time() const { return creation_time_; }

Result<bool> OwnedProcessHandle::wait(std::uint32_t timeout_ms) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int wait_ms = -1;
    if (timeout_ms != kWaitForever) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    pollfd p{handle_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n > 0) return true;  // a pidfd turns readable when its process ends
    if (n < 0 && errno != EINTR) return fail(last_os_error());
    if (n == 0 && (wait_ms == 0 || Clock::now() >= deadline)) return false;
  }
}

Result<void> OwnedProcessHandle::close() {
  if (!handle_) return {};
  if (::close(handle_.release()) != 0 && errno != EINTR) return fail(last_os_error());
  return {};
}

bool is_no_such_process(const Error& error) { return error.os_code() == ESRCH; }

}  // namespace ovisk::platform
