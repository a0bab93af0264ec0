#pragma once

// What tests need around the stand-in sidecar: where it is, its script and report, and checks on
// the processes it starts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovisk/base/error.h"
#include "ovisk/platform/paths.h"

namespace ovisk::testing {

namespace fs = std::filesystem;

// The variable that names the stand-in's script.
inline constexpr const char* kStandInScriptVariable = "OVISK_STAND_IN_SCRIPT";

#ifdef OVISK_STAND_IN_RELATIVE_PATH
// The stand-in program, found from the running test program (ovisk_use_stand_in in CMake).
inline fs::path stand_in_sidecar_path() {
  auto exe = platform::current_exe();
  return exe ? (exe->parent_path() / OVISK_STAND_IN_RELATIVE_PATH).lexically_normal() : fs::path();
}
#endif

// Writes a script file and returns its path.
fs::path write_script(const fs::path& path, const nlohmann::json& script);

// The stand-in's report, or null when it is missing or incomplete.
nlohmann::json read_report(const fs::path& path);
// Waits until the report satisfies `ready`; nullopt when it does not within `limit`.
std::optional<nlohmann::json> wait_for_report(const fs::path& path,
                                              const std::function<bool(const nlohmann::json&)>& ready,
                                              std::chrono::milliseconds limit);

// Whether the process has ended within `limit` (one that cannot be opened has ended).
bool process_ends_within(std::uint32_t pid, std::chrono::milliseconds limit);

// Ends a process by its id at once (for processes that no Job or owner ends).
void kill_process(std::uint32_t pid);

#ifndef _WIN32
// A process's state letter, parent and session, from /proc; nullopt once it is gone.
struct ProcessStat {
  char state = 0;
  std::uint32_t ppid = 0;
  std::uint32_t session = 0;
};
std::optional<ProcessStat> process_stat(std::uint32_t pid);
// Stops a process (SIGSTOP) and waits until it shows as stopped; false when it does not.
bool stop_process(std::uint32_t pid);
#endif

// A process started without any Job, for tests that end it as a crash would.
class PlainProcess {
 public:
  static Result<PlainProcess> start(const fs::path& program, const std::vector<std::string>& args);
  PlainProcess(PlainProcess&& other) noexcept;
  PlainProcess(const PlainProcess&) = delete;
  PlainProcess& operator=(const PlainProcess&) = delete;
  ~PlainProcess();

  std::uint32_t pid() const { return pid_; }
  // Ends it at once, as a crash would, and collects it.
  void kill();

 private:
  PlainProcess() = default;
  std::uint32_t pid_ = 0;
  void* handle_ = nullptr;  // Windows: the process handle
};

}  // namespace ovisk::testing
