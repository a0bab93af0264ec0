#include "ovisk/shell/tasks.h"

namespace ovisk::shell {

TaskPool::TaskPool(std::size_t workers) {
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
  // Blocking threads are detached: they own their state and end once idle.
  std::lock_guard lock(blocking_->mutex);
  blocking_->stopping = true;
  blocking_->wake.notify_all();
}

void TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TaskPool::worker_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void TaskPool::run_blocking(std::function<void()> job) {
  auto state = blocking_;
  std::lock_guard lock(state->mutex);
  state->queue.push_back(std::move(job));
  // `idle` counts waiting threads that no job has been promised to yet.
  if (state->idle > 0) {
    --state->idle;
    ++state->signals;
    state->wake.notify_one();
    return;
  }
  std::thread([state] {
    std::unique_lock lock(state->mutex);
    for (;;) {
      while (!state->queue.empty()) {
        auto next = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        next();
        lock.lock();
      }
      if (state->stopping) return;
      ++state->idle;
      state->wake.wait(lock, [&] { return state->signals > 0 || state->stopping; });
      if (state->signals > 0) --state->signals;
    }
  }).detach();
}

}  // namespace ovisk::shell
