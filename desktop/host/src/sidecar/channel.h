#pragma once

// An unbounded first-in first-out channel with one sending end and one receiving end. The
// receiving end sees the channel closed once the sender is gone and every message was taken; the
// sender sees it closed once the receiver is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "ovisk/base/error.h"

namespace ovisk::host {

enum class RecvError { kTimeout, kClosed };

inline Error channel_error(RecvError e) {
  return Error(e == RecvError::kTimeout ? "timed out waiting on channel"
                                        : "channel is empty and sending half is closed");
}

template <class T>
class Channel {
  struct State {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<T> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Sender() { close(); }

    // False when the receiving end is gone; the message is then dropped.
    bool send(T value) {
      if (!state_) return false;
      {
        std::lock_guard guard(state_->lock);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
      }
      state_->ready.notify_one();
      return true;
    }

    void close() noexcept {
      if (!state_) return;
      {
        std::lock_guard guard(state_->lock);
        state_->sender_alive = false;
      }
      state_->ready.notify_all();
      state_.reset();
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Receiver() { close(); }

    // The next message, waiting until `deadline` at most (not at all once it has passed).
    std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
      if (!state_) return std::unexpected(RecvError::kClosed);
      std::unique_lock guard(state_->lock);
      state_->ready.wait_until(guard, deadline,
                               [&] { return !state_->queue.empty() || !state_->sender_alive; });
      if (!state_->queue.empty()) {
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
      }
      return std::unexpected(state_->sender_alive ? RecvError::kTimeout : RecvError::kClosed);
    }

    void close() noexcept {
      if (!state_) return;
      {
        std::lock_guard guard(state_->lock);
        state_->receiver_alive = false;
        state_->queue.clear();
      }
      state_.reset();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace ovisk::host
