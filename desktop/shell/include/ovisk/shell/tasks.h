#pragma once

// The shell's asynchronous runtime: a few workers for tasks, and a blocking pool whose threads may
// wait (on dialogs, the runtime, the disk) without holding up the tasks.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace ovisk::shell {

class TaskPool {
 public:
  explicit TaskPool(std::size_t workers = 2);
  ~TaskPool();  // finishes queued tasks; blocking work still running is left to end on its own
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a worker; returns at once.
  void spawn(std::function<void()> task);

  // Runs `fn` on a thread of the blocking pool; the future carries its result or its exception.
  template <class F>
  auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    auto packaged = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(fn));
    auto future = packaged->get_future();
    run_blocking([packaged] { (*packaged)(); });
    return future;
  }

 private:
  void run_blocking(std::function<void()> job);
  void worker_loop();
  void blocking_loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;

  // The blocking pool grows while every thread is busy and keeps idle threads for reuse.
  struct Blocking {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::size_t idle = 0;     // waiting threads that no job has been promised to
    std::size_t signals = 0;  // jobs promised to waiting threads
    bool stopping = false;
  };
  std::shared_ptr<Blocking> blocking_ = std::make_shared<Blocking>();
};

}  // namespace ovisk::shell
