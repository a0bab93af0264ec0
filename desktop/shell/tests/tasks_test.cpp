#include "ovisk/shell/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace ovisk::shell {
namespace {

using namespace std::chrono_literals;

// Holds jobs until it is opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, 20s, [&] { return open_; });
  }
  bool await_waiting(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(TaskPool, BlockingWorkMayWaitOnOtherBlockingWork) {
  TaskPool pool(1);
  // A task awaits blocking work, which itself waits on more blocking work: the inner work runs on
  // the outer's own thread.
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

TEST(TaskPool, EachPoolTakesNoMoreThanItsThreadsAndQueue) {
  // Both pools with 2 threads and 3 waiting jobs: 5 are taken, the 6th is refused at once.
  struct Case {
    const char* pool;
    std::function<bool(TaskPool&, std::function<void()>)> post;
  };
  const Case cases[] = {
      {"blocking",
       [](TaskPool& pool, std::function<void()> job) {
         auto f = pool.spawn_blocking(std::move(job));
         if (f.wait_for(0s) != std::future_status::ready) return true;
         try {
           f.get();
           return true;
         } catch (const PoolFull&) {
           return false;
         }
       }},
      {"commands", [](TaskPool& pool, std::function<void()> job) { return pool.spawn_command(std::move(job)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool);
    TaskPool pool(TaskPoolBounds{1, {2, 3}, {2, 3}});
    // Shared with the jobs, whose threads outlive this case.
    struct Seen {
      Gate gate;
      std::mutex lock;
      std::set<std::thread::id> threads;
      std::atomic<int> ran{0};
    };
    auto seen = std::make_shared<Seen>();
    auto job = [seen] {
      {
        std::lock_guard l(seen->lock);
        seen->threads.insert(std::this_thread::get_id());
      }
      seen->gate.wait();
      ++seen->ran;
    };
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(c.post(pool, job));
    ASSERT_TRUE(seen->gate.await_waiting(2));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.post(pool, job)) << i;
    EXPECT_FALSE(c.post(pool, [seen] { seen->ran += 100; }));
    seen->gate.open();
    for (int i = 0; i < 200 && seen->ran < 5; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(seen->ran, 5);
    {
      std::lock_guard l(seen->lock);
      EXPECT_EQ(seen->threads.size(), 2u);
    }
    // Drained, it takes work again.
    auto again = std::make_shared<std::promise<void>>();
    EXPECT_TRUE(c.post(pool, [again] { again->set_value(); }));
    EXPECT_EQ(again->get_future().wait_for(10s), std::future_status::ready);
  }
}

TEST(TaskPool, NoThreadWaitsForWorkThatOnlyAQueuedJobCouldRun) {
  TaskPool pool(TaskPoolBounds{1, {1, 1}, {2, 1}});
  // Shared with the jobs, whose threads outlive this test.
  auto blocking_held = std::make_shared<Gate>();
  auto commands_held = std::make_shared<Gate>();
  // The blocking pool is full: one job runs, one waits.
  (void)pool.spawn_blocking([blocking_held] { blocking_held->wait(); });
  ASSERT_TRUE(blocking_held->await_waiting(1));
  auto waiting = pool.spawn_blocking([] {});
  EXPECT_THROW(pool.spawn_blocking([] {}).get(), PoolFull);

  // A page command that needs blocking work runs it itself.
  auto outer = std::make_shared<std::promise<std::thread::id>>();
  auto inner = std::make_shared<std::promise<std::thread::id>>();
  ASSERT_TRUE(pool.spawn_command([&pool, outer, inner, commands_held] {
    outer->set_value(std::this_thread::get_id());
    inner->set_value(pool.spawn_blocking([] { return std::this_thread::get_id(); }).get());
    commands_held->wait();
  }));
  auto inner_thread = inner->get_future();
  ASSERT_EQ(inner_thread.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(inner_thread.get(), outer->get_future().get());

  // With the command lane full, the application's own blocking work still runs: a task that
  // waits for it, as the shutdown does, is answered.
  ASSERT_TRUE(pool.spawn_command([commands_held] { commands_held->wait(); }));
  ASSERT_TRUE(commands_held->await_waiting(2));
  ASSERT_TRUE(pool.spawn_command([] {}));
  EXPECT_FALSE(pool.spawn_command([] {}));
  blocking_held->open();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto quit = std::make_shared<std::promise<bool>>();
  pool.spawn([&pool, quit] {
    try {
      quit->set_value(pool.spawn_blocking([] { return true; }).get());
    } catch (...) {
      quit->set_value(false);
    }
  });
  auto quit_answer = quit->get_future();
  ASSERT_EQ(quit_answer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(quit_answer.get());
  commands_held->open();
}

TEST(TaskPool, ATaskMayLetGoOfTheLastOwnerOfItsPool) {
  // As the shutdown task does when the application ends while it still holds it.
  auto pool = std::make_shared<TaskPool>(TaskPoolBounds{2});
  std::weak_ptr<TaskPool> watched = pool;
  auto release = std::make_shared<std::promise<void>>();
  pool->spawn([pool, released = release->get_future().share()] { released.wait(); });
  pool.reset();
  release->set_value();
  for (int i = 0; i < 1000 && !watched.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watched.expired());
  // A worker that joined itself would end the process right there.
  std::this_thread::sleep_for(100ms);
}

}  // namespace
}  // namespace ovisk::shell
