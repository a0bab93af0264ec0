// The runtime's pure decisions: which ports a start tries, what counts as active work, the
// bootstrap page's query, and the two locks taken together.
#include <gtest/gtest.h>

#include <thread>

#include "sidecar/launch_env.h"
#include "sidecar/lifecycle.h"

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;
using Source = PreferredLoopbackPortSource;

// plan_port_attempts takes the install's candidate list, the saved port, the source it was saved
// from and the replace flag. Port 0 is appended in every case except a deterministic source
// without replace. With a deterministic source, a saved port is tried alone, or left out when
// replacing. A port that is missing a source, or that came from the OS fallback, leaves the list
// as it is.
TEST(PortPlan, FollowsTheSavedPortAndItsSource) {
  const auto candidates = loopback_port_candidates("com-oviskhq-ovisk-desktop-runtime-windows");
  // Later cases rely on this: without_8766 drops index 0, and the deterministic cases save 8766.
  ASSERT_EQ(candidates[0], 8766);
  const std::vector<std::uint16_t> all(candidates.begin(), candidates.end());
  auto with_zero = [](std::vector<std::uint16_t> v) {
    v.push_back(0);
    return v;
  };
  // Skipping the first element is only right because the assertion above pins candidates[0] to
  // 8766.
  std::vector<std::uint16_t> without_8766(candidates.begin() + 1, candidates.end());
  std::vector<std::uint16_t> without_derived = all;
  // Indexing [5] needs at least six candidates. std::erase removes every element equal to that
  // port from the copy.
  std::erase(without_derived, candidates[5]);

  struct Case {
    const char* what;
    std::optional<std::uint16_t> port;
    std::optional<Source> source;
    bool replace;
    std::vector<std::uint16_t> expected;
  };
  const Case cases[] = {
      {"nothing saved", std::nullopt, std::nullopt, false, with_zero(all)},
      {"nothing saved, replace", std::nullopt, std::nullopt, true, with_zero(all)},
      {"os fallback: its port is not tried first", 41234, Source::kOsFallback, false, with_zero(all)},
      {"deterministic: that port alone", 8766, Source::kDeterministic, false, {8766}},
      {"deterministic, replace: the others, then port 0", 8766, Source::kDeterministic, true, with_zero(without_8766)},
      {"deterministic derived port, replace", candidates[5], Source::kDeterministic, true, with_zero(without_derived)},
      {"deterministic source without a port", std::nullopt, Source::kDeterministic, false, all},
      {"deterministic source without a port, replace", std::nullopt, Source::kDeterministic, true, with_zero(all)},
      {"a port without a source", 9000, std::nullopt, false, with_zero(all)},
  };
  for (const auto& c : cases) {
    // Streaming c.what labels which table row failed.
    EXPECT_EQ(plan_port_attempts(candidates, c.port, c.source, c.replace), c.expected) << c.what;
  }
}

// reports_active_work counts only a positive integer. Null, a string, a negative number, 2.5 and a
// missing field are not active work. 1.0 is not either, so a whole number written as a double is
// refused.
TEST(CloseState, OnlyAPositiveIntegerIsActiveWork) {
  struct Case {
    const char* answer;
    bool active;
  };
  const Case cases[] = {
      {R"({"type":"close-state","activeWorkCount":1})", true},
      {R"({"type":"close-state","activeWorkCount":12})", true},
      {R"({"type":"close-state","activeWorkCount":0})", false},
      {R"({"type":"close-state","activeWorkCount":null})", false},
      {R"({"type":"close-state","activeWorkCount":"3"})", false},
      {R"({"type":"close-state","activeWorkCount":-1})", false},
      {R"({"type":"close-state","activeWorkCount":2.5})", false},
      {R"({"type":"close-state","activeWorkCount":1.0})", false},
      {R"({"type":"close-state"})", false},
  };
  // parse_strict is dereferenced unchecked, so every answer in the table must be valid JSON.
  for (const auto& c : cases) EXPECT_EQ(reports_active_work(*json::parse_strict(c.answer)), c.active) << c.answer;
}

// The fields always come in the order mode, bootstrapOperationId, theme, and error is appended
// only when present. Form encoding turns a space into '+' and &, :, %, / and ? into %26, %3A, %25,
// %2F and %3F. Non-ASCII text is encoded as its UTF-8 bytes, so á becomes %C3%A1.
TEST(BootstrapQuery, IsFormEncodedInItsOrder) {
  const std::string id = "0d0b6a4e-3c1f-4a57-9a59-5f1a5d3e2c10";
  EXPECT_EQ(bootstrap_query("stopping", id, "graphite", std::nullopt),
            "mode=stopping&bootstrapOperationId=" + id + "&theme=graphite");
  EXPECT_EQ(bootstrap_query("recovery", id, "paper", std::string("Runtime stopped & gone: 100%/now?")),
            "mode=recovery&bootstrapOperationId=" + id + "&theme=paper&error=Runtime+stopped+%26+gone%3A+100%25%2Fnow%3F");
  EXPECT_EQ(bootstrap_query("recovery", id, "graphite", std::string("já")),
            "mode=recovery&bootstrapOperationId=" + id + "&theme=graphite&error=j%C3%A1");
}

TEST(RuntimeAndSidecarLocks, NoWaitForTheSidecarLockHoldsTheRuntimeLock) {
  AppState state({}, "en", std::nullopt, HostState{}, "id");
  // While the main thread holds the sidecar lock, the worker's lock_runtime_and_sidecar cannot
  // finish.
  std::unique_lock exchange(state.sidecar_lock);  // an exchange holds the sidecar lock
  std::atomic<bool> locked{false};
  std::thread worker([&] {
    auto locks = lock_runtime_and_sidecar(state);
    locked = true;
  });
  // Meanwhile the runtime lock stays free for others (the main thread's navigation guard).
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    // A failed try means the worker is inside its brief try of the runtime lock. After 5 ms the
    // lock must be free again, which shows it is not held across the wait.
    std::unique_lock runtime(state.runtime_lock, std::try_to_lock);
    if (!runtime.owns_lock()) {
      // Taken only for the moment of a try; it is free again at once.
      std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(std::unique_lock(state.runtime_lock, std::try_to_lock).owns_lock());
    }
  }
  // Roughly 200 ms of probes have passed, and the worker is still blocked on the sidecar lock.
  EXPECT_FALSE(locked);
  exchange.unlock();
  // Unlocking lets the worker take both locks. Its guard object dies when the lambda returns, so
  // both locks are free after join.
  worker.join();
  EXPECT_TRUE(locked);
  EXPECT_TRUE(std::unique_lock(state.runtime_lock, std::try_to_lock).owns_lock());
  EXPECT_TRUE(std::unique_lock(state.sidecar_lock, std::try_to_lock).owns_lock());
}

}  // namespace
}  // namespace ovisk::host
