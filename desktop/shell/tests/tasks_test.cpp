#include "ovisk/shell/tasks.h"

#include <gtest/gtest.h>

#include <atomic>

namespace ovisk::shell {
namespace {

TEST(TaskPool, BlockingWorkMayWaitOnOtherBlockingWork) {
  TaskPool pool(1);
  // A task awaits blocking work, which itself waits on more blocking work: each gets its own thread.
  std::promise<int> answer;
  pool.spawn([&] {
    auto outer = pool.spawn_blocking([&] {
      auto inner = pool.spawn_blocking([] { return 20; });
      return inner.get() + 1;
    });
    answer.set_value(outer.get() * 2);
  });
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), 42);

  // Failures reach the waiter; idle threads are reused.
  auto thrown = pool.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(thrown.get(), std::runtime_error);
  std::atomic<int> done{0};
  std::vector<std::future<void>> many;
  for (int i = 0; i < 50; ++i) many.push_back(pool.spawn_blocking([&] { ++done; }));
  for (auto& f : many) f.get();
  EXPECT_EQ(done, 50);
}

}  // namespace
}  // namespace ovisk::shell
