#include "util/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ivra {

struct Context::State {
  std::mutex mu;
  std::condition_variable wake;  // sleepers, and owners waiting for a running registration
  std::atomic<bool> stopped{false};
  std::optional<Clock::time_point> deadline;
  OnCancel* head = nullptr;        // registrations not yet run
  const OnCancel* running = nullptr;  // the registration whose fn runs now
  std::thread::id runner;          // the thread that runs it
  // Forwards the parent's cancel to this context and keeps the parent alive; the last member, so
  // it is withdrawn (or waited for) before anything it touches goes.
  std::unique_ptr<OnCancel> link;

  void unlist(OnCancel* r) {
    if (r->prev_ != nullptr) r->prev_->next_ = r->next_;
    if (r->next_ != nullptr) r->next_->prev_ = r->prev_;
    if (head == r) head = r->next_;
    r->prev_ = r->next_ = nullptr;
    r->listed_ = false;
  }

  void cancel() {
    std::unique_lock lock(mu);
    if (stopped.load(std::memory_order_relaxed)) return;
    stopped.store(true, std::memory_order_release);
    wake.notify_all();
    runner = std::this_thread::get_id();
    while (OnCancel* r = head) {
      unlist(r);
      running = r;
      lock.unlock();
      r->fn_();
      lock.lock();
      running = nullptr;
      wake.notify_all();
    }
  }
};

Context::OnCancel::OnCancel(const Context& ctx, std::function<void()> fn)
    : OnCancel(ctx.s_, std::move(fn)) {}

Context::OnCancel::OnCancel(std::shared_ptr<State> s, std::function<void()> fn)
    : s_(std::move(s)), fn_(std::move(fn)) {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->stopped.load(std::memory_order_relaxed)) {
      next_ = s_->head;
      if (next_ != nullptr) next_->prev_ = this;
      s_->head = this;
      listed_ = true;
      return;
    }
  }
  fn_();
}

Context::OnCancel::~OnCancel() {
  std::unique_lock lock(s_->mu);
  if (listed_) {
    s_->unlist(this);
    return;
  }
  // Taken off the list by a cancel, which may be running fn now; unless that is this thread
  // (fn ending its own registration), wait for it.
  if (s_->runner == std::this_thread::get_id()) return;
  s_->wake.wait(lock, [&] { return s_->running != this; });
}

Context Context::derive(const std::shared_ptr<State>& parent,
                        std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<State>();
  s->deadline = parent->deadline;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  // Registering on a cancelled parent runs the forwarder at once, so the child starts done.
  s->link.reset(new OnCancel(parent, [child = s.get()] { child->cancel(); }));
  return Context(std::move(s));
}

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::child() const { return derive(s_, std::nullopt); }

Context Context::withDeadline(Clock::time_point deadline) const { return derive(s_, deadline); }

Context Context::withTimeout(Clock::duration timeout) const {
  return withDeadline(Clock::now() + timeout);
}

void Context::cancel() const { s_->cancel(); }

bool Context::cancelled() const { return s_->stopped.load(std::memory_order_acquire); }

bool Context::done() const {
  return cancelled() || (s_->deadline && Clock::now() >= *s_->deadline);
}

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

Status Context::err() const {
  if (cancelled()) return Error("context canceled", ErrorKind::kCanceled);
  if (done()) return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  return OkStatus();
}

bool Context::sleep(std::optional<Clock::time_point> until) const {
  if (s_->deadline && (!until || *s_->deadline < *until)) until = s_->deadline;
  std::unique_lock lock(s_->mu);
  auto stopped = [&] { return s_->stopped.load(std::memory_order_relaxed); };
  if (!until) {
    s_->wake.wait(lock, stopped);
    return false;
  }
  s_->wake.wait_until(lock, *until, stopped);
  return !stopped() && Clock::now() >= *until;
}

bool Context::sleepFor(Clock::duration d) const { return sleepUntil(Clock::now() + d); }

bool Context::sleepUntil(Clock::time_point until) const { return sleep(until) && !done(); }

void Context::wait() const { sleep(std::nullopt); }

}  // namespace ivra
