#pragma once

// The shell's asynchronous runtime: a few workers for tasks, a blocking pool whose threads may
// wait (on dialogs, the runtime, the disk) without holding up the tasks, and a lane of its own for
// the bodies of pages' commands, so that a page that calls without end can neither grow the
// process nor stand in the way of the application's own work (the close flow, an update).
//
// Every pool has a fixed maximum of threads, started on demand and kept, and a bounded queue; work
// that finds the queue full is refused at once, never waited for. Work of the blocking pool or of
// the command lane that asks for blocking work runs it on its own thread: no thread of the
// runtime ever waits for a job that only a queued job could free.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace ovisk::shell {

// How many threads a pool may have and how many jobs may wait for one of them.
struct PoolBounds {
  std::size_t threads;
  std::size_t queue;
};

struct TaskPoolBounds {
  std::size_t workers = 2;
  // The application's own blocking work: the shutdown's close flow, the steps of an update.
  PoolBounds blocking{16, 64};
  // Pages' command bodies, which wait on the user, the runtime or the network.
  PoolBounds commands{8, 128};
};

// What a refused job's future holds.
class PoolFull : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fixed maximum of threads and a bounded queue (see above). Threads end once the pool is stopped
// and its queue is empty; they own the pool's state, so a job may outlive the pool's owner.
class BoundedPool {
 public:
  explicit BoundedPool(PoolBounds bounds);
  ~BoundedPool();  // stops the pool: queued jobs still run, nothing new is taken
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // False when the queue is full or the pool is stopped; the job is then dropped unrun.
  bool try_post(std::function<void()> job);
  // True on one of this pool's threads.
  bool on_own_thread() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class TaskPool {
 public:
  explicit TaskPool(TaskPoolBounds bounds = {});
  explicit TaskPool(std::size_t workers) : TaskPool(TaskPoolBounds{workers}) {}
  // Finishes queued tasks; blocking work still running is left to end on its own. A task may
  // drop the last owner of the pool: its own worker is then left to end by itself.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a worker; returns at once.
  void spawn(std::function<void()> task);

  // Runs `fn` on a thread of the blocking pool; the future carries its result or its exception
  // (`PoolFull` when the pool refused it). Called on a thread of the blocking pool or of the
  // command lane, `fn` runs at once on that thread.
  template <class F>
  auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    auto packaged = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(fn));
    auto future = packaged->get_future();
    if (on_runtime_thread()) {
      (*packaged)();
      return future;
    }
    if (!blocking_.try_post([packaged] { (*packaged)(); })) {
      std::promise<std::invoke_result_t<F>> refused;
      refused.set_exception(std::make_exception_ptr(PoolFull("the blocking pool is full")));
      return refused.get_future();
    }
    return future;
  }

  // Runs a page command's body on the command lane; false, at once, when the lane is full.
  bool spawn_command(std::function<void()> body) { return commands_.try_post(std::move(body)); }

 private:
  bool on_runtime_thread() const { return blocking_.on_own_thread() || commands_.on_own_thread(); }

  // The workers' queue, shared with them: a worker may outlive the pool.
  struct Tasks {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
  };
  static void worker_loop(std::shared_ptr<Tasks> tasks);

  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
  std::vector<std::thread> workers_;

  BoundedPool blocking_;
  BoundedPool commands_;
};

}  // namespace ovisk::shell
