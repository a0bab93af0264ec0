#pragma once

// Child processes started inside a Job: every process of the Job ends when the Job is terminated
// or when its owner closes it (also when the owner dies).
//
// Windows: a Job object with kill-on-close, processes placed in it at creation through the
// extended start-up attribute list, which also restricts the inherited handles.
// POSIX: two keeper processes per Job. The outer keeper leads a new session and starts the inner
// one, which starts the child and reports its pid (and a pidfd of it) to the owner over a socket
// pair. Both are subreapers, so every descendant of the child stays below them, whatever session
// or process group it takes and however it forks away. Each keeper watches the owner's end of the
// socket by itself: when the owner asks, when that end closes (the owner exited or died) or when
// the other keeper ends (killed), a keeper stops and kills every descendant and exits, so one
// stopped keeper holds nothing up. The child dies with the inner keeper (parent-death signal).
// Closing the Job waits up to its end limit for the outer keeper to end and kills it if it has
// not. Killing both keepers at the same instant leaves the tree to the system. "In the Job" means
// "descends from the outer keeper".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovisk/base/error.h"
#include "ovisk/platform/owned_handle.h"

namespace ovisk::platform {

namespace fs = std::filesystem;

// The Windows command line for a program and its arguments: each item appended after one space,
// quoted the way the Microsoft C runtime and CommandLineToArgvW undo it. UTF-8 in and out (only
// space, tab, double quote and backslash are special, so the bytes of other characters pass
// unchanged). Pure; also used to check the rule on POSIX.
void append_command_line_arg(std::string& command_line, std::string_view item);
std::string build_command_line(std::string_view program, std::span<const std::string> args);

// An owned process handle (Windows: a process handle; POSIX: a pidfd).
class Process {
 public:
  // Opens a process by id for waits and Job membership queries.
  static Result<Process> open(std::uint32_t pid);

  Process(Process&&) noexcept = default;
  Process& operator=(Process&&) noexcept = default;

  std::uint32_t pid() const { return pid_; }

  // The outcome of a bounded wait for the process's end. `raw` is the system's wait result for
  // kFailed (WAIT_FAILED, 4294967295, on POSIX).
  struct WaitResult {
    enum class Kind { kEnded, kTimedOut, kFailed } kind;
    std::uint32_t raw = 0;
  };
  WaitResult wait_for(std::chrono::milliseconds limit) const;

  // A second handle of the same process (not inheritable), for a wait on another thread.
  Result<Process> duplicate() const {
    OVISK_TRY_ASSIGN(OwnedHandle copy, duplicate_handle(handle_));
    Process p;
    p.pid_ = pid_;
    p.handle_ = std::move(copy);
    return p;
  }

 private:
  Process() = default;
  friend class Job;
  std::uint32_t pid_ = 0;
  OwnedHandle handle_;  // POSIX: a pidfd
};

// A handle that becomes a child's standard input, output or error.
class StdioHandle {
 public:
  // Opens the file for appending, creating it when missing (shared for read, write and delete).
  static Result<StdioHandle> open_append(const fs::path& path);
  // Opens the null device ("NUL", /dev/null) for reading.
  static Result<StdioHandle> open_null_input();

  StdioHandle(StdioHandle&&) noexcept = default;
  StdioHandle& operator=(StdioHandle&&) noexcept = default;

  // Windows: marks the handle inheritable (the attribute list still decides what a child gets)
  // until `Job::spawn` has started the child.
  // POSIX: nothing to do; the child receives it on its standard descriptors only.
  Result<void> make_inheritable();

 private:
  StdioHandle() = default;
  friend class Job;
  friend class ProcessAttributeList;
  OwnedHandle handle_;
};

class Job;

// Windows: the extended start-up attribute list that places a new process in a Job and limits the
// handles it inherits. The list and its arrays live until it is released. POSIX: empty.
class ProcessAttributeList {
 public:
  // Errors: "Windows did not report a process attribute-list size", "initialize Windows process
  // attribute list", "attach Windows Job list process attribute", "restrict inherited Windows
  // sidecar handles".
  static Result<ProcessAttributeList> build(const Job& job,
                                            std::span<const StdioHandle* const> inherit);

  ProcessAttributeList(ProcessAttributeList&& other) noexcept;
  ProcessAttributeList& operator=(ProcessAttributeList&& other) noexcept;
  ProcessAttributeList(const ProcessAttributeList&) = delete;
  ProcessAttributeList& operator=(const ProcessAttributeList&) = delete;
  ~ProcessAttributeList();

 private:
  ProcessAttributeList() = default;
  friend class Job;
#ifdef _WIN32
  void release();
  void* list_ = nullptr;  // owns the buffer and the arrays below
  std::vector<void*> job_array_;
  std::vector<void*> handle_array_;
#endif
};

// What a process is started with. The program is started as given, never searched on a PATH;
// its environment is this process's environment, unchanged.
struct ProcessStart {
  fs::path program;
  std::vector<std::string> args;  // without the program; paths as `path_text` gives them
  fs::path working_dir;
  const StdioHandle* input = nullptr;
  const StdioHandle* output = nullptr;  // standard output and standard error
};

// How long closing a Job waits for its processes to end before it kills a keeper that has not
// (POSIX; on Windows closing the handle ends them).
inline constexpr std::chrono::milliseconds kJobEndLimit{2000};

class Job {
 public:
  static Result<Job> create(std::chrono::milliseconds end_limit = kJobEndLimit);

  Job(Job&& other) noexcept;
  Job& operator=(Job&& other) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  // Closing the Job ends every process still in it (POSIX: and waits for that, within the end
  // limit).
  ~Job();

  // Windows: JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK. POSIX: the
  // keeper always behaves so; nothing to do.
  Result<void> set_kill_on_close();

  // Starts a process inside the Job, with only the standard handles of `start` inherited. The
  // attribute list is released after the attempt, whatever its outcome, and the standard handles
  // are no longer inheritable (Windows). A Job takes one start
  // on POSIX (its keeper serves one child).
  Result<Process> spawn(ProcessAttributeList attributes, const ProcessStart& start);

  // Ends every process of the Job (Windows: TerminateJobObject with the exit code; POSIX: the
  // keeper stops and kills every descendant with SIGKILL). Returns once the request is made.
  Result<void> terminate(std::uint32_t exit_code);

  // Whether the process belongs to the Job. Windows: IsProcessInJob; POSIX: the process descends
  // from the outer keeper.
  Result<bool> contains(const Process& process) const;

 private:
  Job() = default;
  friend class ProcessAttributeList;
#ifdef _WIN32
  OwnedHandle handle_;
#else
  void close();
  OwnedHandle control_;  // this side of the keeper's socket pair
  OwnedHandle keeper_end_;  // the keeper's side, until the keeper is started
  Process keeper_;  // the outer keeper, by a pidfd
  int keeper_pid_ = -1;  // the outer keeper
  std::chrono::milliseconds end_limit_ = kJobEndLimit;
#endif
};

}  // namespace ovisk::platform
