// A blocking first-in first-out queue between threads. The service layer hands control requests
// and status reports through two of these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "util/context.h"

namespace ivra::service {

template <typename T>
class Queue {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }

  // The oldest item, waiting for one as long as it takes; nothing once `stop` is cancelled while
  // the queue is empty. An item already queued wins over a cancelled `stop`.
  std::optional<T> pop(const Context& stop) {
    // Registered before the lock is taken and withdrawn after it is let go: the wake-up takes
    // the lock, so that it cannot fall between a waiter's look at `stop` and its wait.
    Context::OnCancel wake(stop, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || stop.cancelled(); });
    if (items_.empty()) return std::nullopt;
    return take();
  }

  // The oldest item, or nothing when none arrives before `until`.
  std::optional<T> popUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, until, [&] { return !items_.empty(); })) return std::nullopt;
    return take();
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return take();
  }

 private:
  T take() {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

}  // namespace ivra::service
