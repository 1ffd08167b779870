#include "util/ticker.h"

#include <algorithm>

namespace ivra {

Ticker::Ticker(std::chrono::steady_clock::duration period,
               std::chrono::steady_clock::duration offset)
    : start_(std::chrono::steady_clock::now() + offset), period_(period), next_(start_ + period) {}

void Ticker::delayNext(std::chrono::steady_clock::duration wait) {
  next_ = std::chrono::steady_clock::now() + wait;
}

void Ticker::bringForward(std::chrono::steady_clock::duration wait) {
  next_ = std::min(next_, std::chrono::steady_clock::now() + wait);
}

bool Ticker::wait(const Context& ctx) {
  auto now = std::chrono::steady_clock::now();
  if (now < next_) {
    ctx.sleepUntil(next_);
    now = std::chrono::steady_clock::now();
    if (now < next_) return false;  // woken by the context, not the tick
  }
  if (ctx.done()) return false;
  // The tick at next_ is taken; every grid point up to now is dropped.
  auto elapsed = now - start_;
  next_ = start_ + (elapsed / period_ + 1) * period_;
  return true;
}

}  // namespace ivra
