#pragma once

// Starts the sleeper fixture as a child process of the test.

#include <chrono>
#include <cstdint>

namespace ovisk::windows_update::testing {

class SleeperChild {
 public:
  // Starts a child that sleeps for `duration`; the test fails when it cannot be started.
  explicit SleeperChild(std::chrono::milliseconds duration);
  SleeperChild(const SleeperChild&) = delete;
  SleeperChild& operator=(const SleeperChild&) = delete;
  // Kills the child if it still runs and reaps it.
  ~SleeperChild();

  std::uint32_t pid() const { return pid_; }
  // Waits for the child's end and lets the system forget it: afterwards its id names no process
  // (Windows: all of the test's handles are closed).
  void reap();

 private:
  std::uint32_t pid_ = 0;
#ifdef _WIN32
  void* process_ = nullptr;
#else
  bool reaped_ = false;
#endif
};

}  // namespace ovisk::windows_update::testing
