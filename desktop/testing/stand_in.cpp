#include "ovisk/testing/stand_in.h"

#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "ovisk/platform/files.h"
#include "ovisk/platform/process.h"

#ifdef _WIN32
#include <windows.h>

#include "ovisk/platform/win32/wide.h"
#else
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#endif

namespace ovisk::testing {

fs::path write_script(const fs::path& path, const nlohmann::json& script) {
  auto f = platform::OutputFile::open(path, platform::OutputFile::Mode::kTruncate);
  if (f) (void)f->write(script.dump(2));
  return path;
}

nlohmann::json read_report(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) return nullptr;
  // Parsing without exceptions marks bad text as discarded, so a missing file and unparsable text
  // both come back as null.
  auto report = nlohmann::json::parse(*text, nullptr, false);
  return report.is_discarded() ? nlohmann::json() : report;
}

std::optional<nlohmann::json> wait_for_report(const fs::path& path,
                                              const std::function<bool(const nlohmann::json&)>& ready,
                                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    nlohmann::json report = read_report(path);
    // ready only ever sees an object. The deadline is checked after a read, so even a zero limit
    // reads once, and reads repeat every 20 ms.
    if (report.is_object() && ready(report)) return report;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool process_ends_within(std::uint32_t pid, std::chrono::milliseconds limit) {
  auto process = platform::Process::open(pid);
  if (!process) return true;
  return process->wait_for(limit).kind == platform::Process::WaitResult::Kind::kEnded;
}

void kill_process(std::uint32_t pid) {
#ifdef _WIN32
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
    TerminateProcess(h, 9);
    // Waits up to 5 s for the process to end after terminating it.
    WaitForSingleObject(h, 5'000);
    CloseHandle(h);
  }
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

#ifndef _WIN32
std::optional<ProcessStat> process_stat(std::uint32_t pid) {
  const auto stat = platform::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid pgrp session ...": comm may hold spaces and parentheses.
  const auto end = stat->rfind(')');
  ProcessStat s;
  // Example: "12 (a) b) S 1 12 12 ..." is parsed from after the last ')' as state 'S' and ppid 1;
  // %*u skips pgrp, and session is 12.
  if (end == std::string::npos ||
      std::sscanf(stat->c_str() + end + 1, " %c %u %*u %u", &s.state, &s.ppid, &s.session) != 3) {
    return std::nullopt;
  }
  return s;
}

bool stop_process(std::uint32_t pid) {
  ::kill(static_cast<pid_t>(pid), SIGSTOP);
  // Polls up to 500 times, 2 ms apart (roughly a second), for 'T', the state letter /proc shows
  // for a stopped process.
  for (int i = 0; i < 500; ++i) {
    const auto stat = process_stat(pid);
    if (stat && stat->state == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}
#endif

Result<PlainProcess> PlainProcess::start(const fs::path& program, const std::vector<std::string>& args) {
  PlainProcess p;
#ifdef _WIN32
  std::wstring command_line =
      platform::win32::widen(platform::build_command_line(platform::path_text(program), args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Without a console: Wine gives a console child a console host of its own, which outlives a child
  // ended while it starts and keeps the test's output open.
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                      nullptr, nullptr, &si, &pi)) {
    return fail("start " + platform::path_display(program) + ": error " + std::to_string(GetLastError()));
  }
  // Only the process handle is kept, for kill; the thread handle is closed at once.
  CloseHandle(pi.hThread);
  p.pid_ = pi.dwProcessId;
  p.handle_ = pi.hProcess;
#else
  // argv[0] is the program path and the other entries point into storage, which outlives the
  // spawn. For example, /bin/x with args {"a"} gives {"/bin/x", "a", null}.
  std::vector<std::string> storage{program.native()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno; passing environ gives the child
  // this process's environment.
  if (int err = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); err != 0) {
    return fail("start " + program.native() + ": error " + std::to_string(err));
  }
  p.pid_ = static_cast<std::uint32_t>(pid);
#endif
  return p;
}

// Zeroing other's pid turns the kill in its destructor into a no-op.
PlainProcess::PlainProcess(PlainProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), handle_(std::exchange(other.handle_, nullptr)) {}

PlainProcess::~PlainProcess() { kill(); }

void PlainProcess::kill() {
  // A pid of 0 marks a moved-from or already killed object, so kill and the destructor may both
  // run.
  if (pid_ == 0) return;
#ifdef _WIN32
  TerminateProcess(handle_, 9);
  WaitForSingleObject(handle_, 10'000);
  CloseHandle(handle_);
  handle_ = nullptr;
#else
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
#endif
  pid_ = 0;
}

}  // namespace ovisk::testing
