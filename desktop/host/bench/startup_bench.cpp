// Start-up to the bootstrap page's load: the host beside the floor, a separate minimal WebKitGTK
// program that shows the same page through the same kind of scheme handler (startup_floor.cpp).
// Each run starts a fresh process and is timed from its start until it reports the page's load
// (its exit is not timed); the two alternate, each leading every other round, after one untimed
// warm-up run of each.
//   ovisk_startup_bench [RUNS]    runs both RUNS times (default 10) and prints each side's
//                                 min / median / max and the ratio of the medians (needs a display)
//   ovisk_startup_bench host FD   the host, which writes one byte to FD at the page's load and quits
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/startup.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kReadyFd = 3;
constexpr auto kLoadLimit = 60s;

int run_host(int ready_fd) {
  return ovisk::host::run([ready_fd](ovisk::shell::App& app, ovisk::shell::RunEvent& event) mutable {
    if (ready_fd < 0 || event.kind != ovisk::shell::RunEvent::Kind::kPageLoaded ||
        !event.url.starts_with("ovisk://localhost/index.html")) {
      return;
    }
    (void)!write(ready_fd, "1", 1);
    close(ready_fd);
    ready_fd = -1;
    app.quit_now();
  });
}

// Milliseconds from the process's start to its report of the page's load; nullopt when it failed.
std::optional<double> time_run(std::vector<std::string> argv) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);  // dup2 clears close-on-exec
  argv.push_back(std::to_string(kReadyFd));
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ready[1]);
  std::optional<double> ms;
  if (spawned == 0) {
    pollfd p{ready[0], POLLIN, 0};
    char byte = 0;
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLoadLimit).count())) == 1 &&
        read(ready[0], &byte, 1) == 1) {
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    } else {
      kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ms.reset();
  }
  close(ready[0]);
  return ms;
}

struct Side {
  const char* name;
  std::vector<std::string> argv;
  std::vector<double> ms;

  double min() const { return *std::min_element(ms.begin(), ms.end()); }
  double max() const { return *std::max_element(ms.begin(), ms.end()); }
  double median() const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "host") return run_host(argc > 2 ? std::atoi(argv[2]) : -1);

  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path floor = self.parent_path() / "ovisk_startup_floor";
  // A new user's folders, kept for all runs of the host, and a runtime folder of its own: the
  // host's single-instance guard does not meet a host that runs on this machine.
  const fs::path root = fs::temp_directory_path() / ("ovisk-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "home");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);

  Side sides[] = {{"ovisk-desktop", {self.string(), "host"}, {}}, {"minimal WebKitGTK", {floor.string()}, {}}};
  int status = 0;
  for (int round = -1; round < runs && status == 0; ++round) {  // round -1: warm-up, not counted
    for (int k = 0; k < 2; ++k) {
      Side& side = sides[(round + k + 2) % 2];
      auto ms = time_run(side.argv);
      if (!ms) {
        std::fprintf(stderr, "%s: run %d did not load the page\n", side.name, round + 1);
        status = 1;
        break;
      }
      if (round >= 0) side.ms.push_back(*ms);
    }
  }
  fs::remove_all(root);
  if (status != 0) return status;

  std::printf("start-up to the bootstrap page's load, %d runs each, interleaved (ms):\n", runs);
  std::printf("  %-20s %9s %9s %9s\n", "", "min", "median", "max");
  for (const Side& side : sides) {
    std::printf("  %-20s %9.1f %9.1f %9.1f\n", side.name, side.min(), side.median(), side.max());
  }
  std::printf("  ratio of the medians, host / minimal: %.2f\n", sides[0].median() / sides[1].median());
  return 0;
}
