#include "ovisk/platform/detached_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ovisk/platform/files.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/process.h"
#include "ovisk/platform/system.h"

#ifdef _WIN32
#include <windows.h>

#include "ovisk/platform/win32/wide.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;
#endif

namespace ovisk::platform {
namespace {

using namespace std::chrono_literals;

fs::path detacher_path() {
  return current_exe()->parent_path() / ("ovisk_test_detacher" + current_exe()->extension().string());
}

// The detacher run with "start FILE", its standard output and error one pipe that this test
// reads.
class Starter {
 public:
  explicit Starter(const fs::path& file) {
    const fs::path program = detacher_path();
#ifdef _WIN32
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end_, &write_end, &inheritable, 0)) {
      ADD_FAILURE() << "cannot make a pipe: error " << GetLastError();
      return;
    }
    SetHandleInformation(read_end_, HANDLE_FLAG_INHERIT, 0);
    const std::string args[] = {"start", path_text(file)};
    std::wstring command_line = win32::widen(build_command_line(path_text(program), args));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION info{};
    // No console for the starter: Wine's console host of its own would hold the pipe too.
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                        nullptr, &startup, &info)) {
      ADD_FAILURE() << "cannot start the detacher: error " << GetLastError();
    } else {
      CloseHandle(info.hThread);
      process_ = info.hProcess;
    }
    CloseHandle(write_end);
#else
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot make a pipe: errno " << errno;
      return;
    }
    read_end_ = ends[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    std::string program_text = program.string(), mode = "start", file_text = file.string();
    char* argv[] = {program_text.data(), mode.data(), file_text.data(), nullptr};
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start the detacher: error " << rc;
      pid_ = -1;
    }
#endif
  }

  ~Starter() {
#ifdef _WIN32
    if (process_) {
      WaitForSingleObject(process_, 10'000);
      CloseHandle(process_);
    }
    if (read_end_) CloseHandle(read_end_);
#else
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (read_end_ >= 0) ::close(read_end_);
#endif
  }

  // Reads the pipe until its end (true) or until the limit has passed (false).
  bool read_to_end(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[256];
    while (std::chrono::steady_clock::now() < deadline) {
#ifdef _WIN32
      DWORD available = 0;
      if (!PeekNamedPipe(read_end_, nullptr, 0, nullptr, &available, nullptr)) {
        return GetLastError() == ERROR_BROKEN_PIPE;
      }
      if (available == 0) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      DWORD got = 0;
      if (!ReadFile(read_end_, buffer, sizeof buffer, &got, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE;
      output_.append(buffer, got);
#else
      pollfd p{read_end_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t got = ::read(read_end_, buffer, sizeof buffer);
      if (got == 0) return true;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ADD_FAILURE() << "cannot read the pipe: errno " << errno;
        return false;
      }
      output_.append(buffer, static_cast<std::size_t>(got));
#endif
    }
    return false;
  }

  const std::string& output() const { return output_; }

 private:
  std::string output_;
#ifdef _WIN32
  HANDLE read_end_ = nullptr;
  HANDLE process_ = nullptr;
#else
  int read_end_ = -1;
  pid_t pid_ = -1;
#endif
};

// A started process outlives its starter and holds none of the starter's output: whoever reads
// that output to its end, as a test runner does, sees the end once the starter exits. (Wine gave
// a console child, and so its console host, copies of the starter's standard handles.)
TEST(DetachedProcess, AChildThatOutlivesItsStarterHoldsNoneOfItsOutput) {
  const fs::path done = fs::temp_directory_path() / ("ovisk-detacher-" + new_uuid_v4());
  Starter starter(done);
  const bool ended = starter.read_to_end(30s);
  std::uint32_t child = 0;
  try {
    child = static_cast<std::uint32_t>(std::stoul(starter.output()));
  } catch (const std::exception&) {
  }
  ASSERT_NE(child, 0u) << "the detacher said: " << starter.output();
  auto process = Process::open(child);
  ASSERT_TRUE(process) << process.error().chain();
  EXPECT_TRUE(ended) << "the starter's output is still open";
  EXPECT_EQ(process->wait_for(0ms).kind, Process::WaitResult::Kind::kTimedOut) << "the child ended early";

  // The child ends by itself once the file is there (or after a minute).
  EXPECT_TRUE(OutputFile::open(done, OutputFile::Mode::kTruncate));
  EXPECT_EQ(process->wait_for(30s).kind, Process::WaitResult::Kind::kEnded);
  std::error_code ec;
  fs::remove(done, ec);
}

}  // namespace
}  // namespace ovisk::platform
