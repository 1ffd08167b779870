// Cancellation contexts: a stop signal plus an optional deadline, derived parent to child.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "util/result.h"

namespace ivra {

// A cheap, copyable handle. Cancelling a context cancels every context derived from it; a
// child's deadline is never later than its parent's. Every blocking wait in the agent takes one.
//
// The stop signal is our own (a mutex, a condition variable and a list of registrations), not
// std::stop_source: the C++ runtime of the Windows build waits for a stop callback that is running
// on another thread through an atomic wait that can miss its wake-up, which left a thread waiting
// for good when a cancel crossed the end of a wait.
class Context {
 public:
  using Clock = std::chrono::steady_clock;
  class OnCancel;

  // A root context that is never cancelled unless cancel() is called on it.
  static Context background();

  // A child that ends when this one ends, or when cancel() is called on the child.
  Context child() const;
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;

  // Ends this context and all its children. Safe from any thread, any number of times; the
  // first call runs the registrations (OnCancel) on the calling thread before it returns.
  void cancel() const;

  // True once cancelled or past the deadline.
  bool done() const;
  // Cancelled (not merely past the deadline).
  bool cancelled() const;
  std::optional<Clock::time_point> deadline() const;

  // Why the context ended: "context canceled" or "context deadline exceeded"; ok while live.
  Status err() const;

  // Sleeps for d or until the context ends. Returns true when the full time passed.
  bool sleepFor(Clock::duration d) const;
  // Sleeps until `until` or until the context ends. Returns true when `until` was reached.
  bool sleepUntil(Clock::time_point until) const;
  // Blocks until the context ends (cancelled or past its deadline).
  void wait() const;

  struct State;  // shared by the copies of one context

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static Context derive(const std::shared_ptr<State>& parent,
                        std::optional<Clock::time_point> deadline);
  bool sleep(std::optional<Clock::time_point> until) const;

  std::shared_ptr<State> s_;
};

// Runs `fn` once when the context is cancelled: at once, in the constructor, when it already
// is; otherwise on the thread that cancels it. A deadline alone does not run it. Destroying the
// registration before then withdraws it; destroying it while `fn` runs on another thread waits
// until `fn` has returned, so `fn` may use what the registration's owner owns. `fn` must not
// wait for the owner of another registration of the same context.
class Context::OnCancel {
 public:
  OnCancel(const Context& ctx, std::function<void()> fn);
  ~OnCancel();
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;

 private:
  friend struct Context::State;
  friend class Context;
  OnCancel(std::shared_ptr<State> s, std::function<void()> fn);

  std::shared_ptr<State> s_;
  std::function<void()> fn_;
  OnCancel* prev_ = nullptr;
  OnCancel* next_ = nullptr;
  bool listed_ = false;
};

}  // namespace ivra
