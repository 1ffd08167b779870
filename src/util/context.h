// Cancellation contexts: a stop signal plus an optional deadline, derived parent to child.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "util/result.h"

namespace ivra {

// A cheap, copyable handle. Cancelling a context cancels every context derived from it; a
// child's deadline is never later than its parent's. Every blocking wait in the agent takes one.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context that is never cancelled unless cancel() is called on it.
  static Context background();

  // A child that ends when this one ends, or when cancel() is called on the child.
  Context child() const;
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;

  // Ends this context and all its children. Safe from any thread, any number of times.
  void cancel() const;

  // True once cancelled or past the deadline.
  bool done() const;
  // Cancelled (not merely past the deadline).
  bool cancelled() const;
  std::optional<Clock::time_point> deadline() const;
  // Raised on cancel(); a deadline does not raise it by itself (waits use deadline() too).
  std::stop_token token() const;

  // Why the context ended: "context canceled" or "context deadline exceeded"; ok while live.
  Status err() const;

  // Sleeps for d or until the context ends. Returns true when the full time passed.
  bool sleepFor(Clock::duration d) const;

  // Waits on cv (with lock held) until pred() holds, the context ends or `until` passes.
  // Returns pred()'s final value.
  template <typename Pred>
  bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 Clock::time_point until, Pred pred) const {
    auto dl = deadline();
    if (dl && *dl < until) until = *dl;
    return cv.wait_until(lock, token(), until, pred);
  }

 struct State;  // shared by the copies of one context

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace ivra
