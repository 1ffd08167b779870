/*
 * Passes one notify() on to the context each live waiter last armed, with a flag remembering
 * wake-ups between waits.
 */
#include "util/wakeups.h"

#include <utility>

namespace ivra {

Context Wakeups::Waiter::arm(const Context& ctx) {
  // The flag is read and the context stored under one lock, so no notify() falls between them.
  std::lock_guard lock(mu_);
  Context armed = ctx.child();
  if (pending_) armed.cancel();
  armed_ = armed;
  return armed;
}

bool Wakeups::Waiter::woken() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

void Wakeups::Waiter::notify() {
  std::optional<Context> armed;
  {
    std::lock_guard lock(mu_);
    pending_ = true;
    armed = armed_;
  }
  // Outside the lock: cancelling runs the registrations of the armed context's children.
  if (armed) armed->cancel();
}

std::shared_ptr<Wakeups::Waiter> Wakeups::waiter() {
  auto w = std::make_shared<Waiter>();
  std::lock_guard lock(mu_);
  // Waiters their loops have released leave the list only here.
  std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& p) { return p.expired(); });
  waiters_.push_back(w);
  return w;
}

void Wakeups::notify() {
  // Owning copies keep each waiter alive after the lock is released.
  std::vector<std::shared_ptr<Waiter>> live;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : waiters_) {
      if (auto w = p.lock()) live.push_back(std::move(w));
    }
  }
  for (const auto& w : live) w->notify();
}

}  // namespace ivra
