// One control-pipe exchange with a running stand-in sidecar, beside a bare socket ping-pong of the
// same sizes between two processes, and the time from spawn to readiness.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "../test_support.h"
#include "ovisk/platform/paths.h"
#include "ovisk/testing/stand_in.h"
#include "sidecar/control_message.h"
#include "sidecar/sidecar_process.h"

namespace {

using namespace ovisk;
using namespace ovisk::host;

struct Environment {
  Environment() : paths(dir.path()) {
    env.set("OVISK_DESKTOP_SIDECAR", platform::path_text(ovisk::testing::stand_in_sidecar_path()));
    env.set(ovisk::testing::kStandInScriptVariable, std::nullopt);
    env.set("OVISK_CONFIG_DIR", std::nullopt);
    dirs = *resolve_product_family_dirs(paths);
  }
  Result<std::unique_ptr<SidecarProcess>> spawn(std::uint64_t generation) {
    return spawn_sidecar(paths, dirs, dirs.runtime, 0, generation, "");
  }
  // dir is declared before paths and is therefore built first, which the paths(dir.path())
  // initializer depends on.
  host::testing::TempDir dir;
  host::testing::EnvGuard env;
  host::testing::FakeHostPaths paths;
  ProductFamilyDirs dirs;
};

void BM_ControlExchange(benchmark::State& state) {
  Environment env;
  // One sidecar of generation 1 serves every iteration, so only the resume/resumed exchange is
  // timed, not the spawn.
  auto sidecar = env.spawn(1);
  if (!sidecar) {
    state.SkipWithError(sidecar.error().chain().c_str());
    return;
  }
  for (auto _ : state) {
    auto answer = request_control_response(**sidecar, control_message("resume"), "resumed");
    if (!answer) {
      state.SkipWithError(answer.error().chain().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ControlExchange)->UseRealTime();

// The same bytes as the exchange: a 19-byte request frame out, a 21-byte answer frame back.
void BM_SocketPingPong(benchmark::State& state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  const std::string request = std::string("\0\0\0\x0f", 4) + R"({"type":"resume"})";
  const std::string answer = std::string("\0\0\0\x11", 4) + R"({"type":"resumed"})";
  // Sends out when it is non-empty, then reads exactly in_size bytes, looping over short reads. It
  // returns false on a short send, end of stream or error, and MSG_NOSIGNAL keeps a closed peer
  // from raising SIGPIPE.
  auto exchange = [](int fd, const std::string& out, std::size_t in_size) {
    if (!out.empty() && send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return false;
    char buf[64];
    std::size_t got = 0;
    while (got < in_size) {
      ssize_t n = read(fd, buf + got, in_size - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  // The child answers each whole request with the answer frame until the parent closes its end,
  // then uses _exit so the forked copy runs no destructors or benchmark teardown.
  pid_t peer = fork();
  if (peer == 0) {
    close(fds[0]);
    while (exchange(fds[1], "", request.size()) && exchange(fds[1], answer, 0)) {
    }
    _exit(0);
  }
  close(fds[1]);
  for (auto _ : state) {
    if (!exchange(fds[0], request, answer.size())) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  // Closing the parent's end makes the child's read return 0, ending its loop, and waitpid reaps
  // it.
  close(fds[0]);
  waitpid(peer, nullptr, 0);
}
BENCHMARK(BM_SocketPingPong)->UseRealTime();

void BM_SpawnToReady(benchmark::State& state) {
  Environment env;
  std::uint64_t generation = 0;
  for (auto _ : state) {
    // Every spawn uses a new, higher generation, so each run is a distinct generation.
    auto sidecar = env.spawn(++generation);
    // Timing pauses before the error check and the reset, so tearing the sidecar down is not
    // counted in the spawn-to-ready time.
    state.PauseTiming();
    if (!sidecar) {
      state.SkipWithError(sidecar.error().chain().c_str());
      break;
    }
    sidecar->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SpawnToReady)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
