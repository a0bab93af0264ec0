// A host that starts a sidecar and then waits to be killed: tests end it as a crash would and
// check that the sidecar's processes end with it.
// Usage: ovisk-sidecar-host-probe ROOT_DIR

#include <chrono>
#include <cstdio>
#include <thread>

#include "../test_support.h"
#include "sidecar/sidecar_process.h"

int main(int argc, char** argv) {
  using namespace ovisk::host;
  if (argc != 2) return 2;
  testing::FakeHostPaths paths(argv[1]);
  auto dirs = resolve_product_family_dirs(paths);
  if (!dirs) return 3;
  auto sidecar = spawn_sidecar(paths, *dirs, dirs->runtime, 0, 1, "");
  if (!sidecar) {
    std::fprintf(stderr, "%s\n", sidecar.error().chain().c_str());
    return 4;
  }
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}
