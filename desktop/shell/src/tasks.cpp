#include "ovisk/shell/tasks.h"

#include <system_error>

namespace ovisk::shell {

namespace {

// The pool whose thread this is; nothing on other threads.
thread_local const void* t_pool = nullptr;

// A job that throws ends only itself; its thread goes on with the next.
void run_job(std::function<void()>& job) {
  try {
    job();
  } catch (...) {
  }
  job = nullptr;  // what the job holds goes before the pool's lock is taken again
}

}  // namespace

struct BoundedPool::State {
  explicit State(PoolBounds b) : bounds(b) {}

  const PoolBounds bounds;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;  // started and not ended
  std::size_t idle = 0;     // waiting threads that no job has been promised to
  std::size_t signals = 0;  // jobs promised to waiting threads
  bool stopping = false;

  // Runs `first`, then whatever is queued, until the pool stops with an empty queue.
  static void run(std::shared_ptr<State> self, std::function<void()> first) {
    t_pool = self.get();
    run_job(first);
    std::unique_lock lock(self->mutex);
    for (;;) {
      while (!self->queue.empty()) {
        auto next = std::move(self->queue.front());
        self->queue.pop_front();
        lock.unlock();
        run_job(next);
        lock.lock();
      }
      if (self->stopping) break;
      ++self->idle;
      self->wake.wait(lock, [&] { return self->signals > 0 || self->stopping; });
      if (self->signals > 0) {
        --self->signals;
      } else {
        --self->idle;
      }
    }
    --self->threads;
  }
};

BoundedPool::BoundedPool(PoolBounds bounds) : state_(std::make_shared<State>(bounds)) {}

BoundedPool::~BoundedPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
}

bool BoundedPool::try_post(std::function<void()> job) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.stopping) return false;
  if (s.idle > 0) {
    --s.idle;
    ++s.signals;
    s.queue.push_back(std::move(job));
    s.wake.notify_one();
    return true;
  }
  if (s.threads < s.bounds.threads) {
    // A new thread takes this job first, so the queue counts only jobs that wait.
    auto held = std::make_shared<std::function<void()>>(std::move(job));
    try {
      std::thread([self = state_, held] { State::run(self, std::move(*held)); }).detach();
      ++s.threads;
      return true;
    } catch (const std::system_error&) {
      // No thread to be had now: the job waits for a running one, if there is one.
      if (s.threads == 0) return false;
      job = std::move(*held);
    }
  }
  // Jobs promised to waking threads do not wait.
  const std::size_t waiting = s.queue.size() > s.signals ? s.queue.size() - s.signals : 0;
  if (waiting >= s.bounds.queue) return false;
  s.queue.push_back(std::move(job));
  return true;
}

bool BoundedPool::on_own_thread() const { return t_pool == state_.get(); }

TaskPool::TaskPool(TaskPoolBounds bounds) : blocking_(bounds.blocking), commands_(bounds.commands) {
  for (std::size_t i = 0; i < bounds.workers; ++i) workers_.emplace_back(&TaskPool::worker_loop, tasks_);
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(tasks_->mutex);
    tasks_->stopping = true;
  }
  tasks_->wake.notify_all();
  for (auto& t : workers_) {
    // A thread cannot join itself: the worker whose task let go of the pool ends on its own.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  // The pools' threads are detached: they own their state and end once idle.
}

void TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_->mutex);
    tasks_->queue.push_back(std::move(task));
  }
  tasks_->wake.notify_one();
}

void TaskPool::worker_loop(std::shared_ptr<Tasks> tasks) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(tasks->mutex);
      tasks->wake.wait(lock, [&] { return tasks->stopping || !tasks->queue.empty(); });
      if (tasks->queue.empty()) return;
      task = std::move(tasks->queue.front());
      tasks->queue.pop_front();
    }
    run_job(task);
  }
}

}  // namespace ovisk::shell
