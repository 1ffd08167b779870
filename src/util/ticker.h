// A ticker that drops missed ticks: when a pass outlasts several periods, one tick is pending
// when it ends and the rhythm then resumes on the original grid.
#pragma once

#include <chrono>

#include "util/context.h"

namespace ivra {

class Ticker {
 public:
  // The first tick falls one period after construction, plus `offset`: two tickers with periods
  // that divide each other can be kept from ever firing together.
  explicit Ticker(std::chrono::steady_clock::duration period,
                  std::chrono::steady_clock::duration offset = {});

  // The next tick falls `wait` from now; the ticks after it are back on the original grid, so a
  // loop that backed off returns to its old rhythm (and its place beside other loops).
  void delayNext(std::chrono::steady_clock::duration wait);

  // The next tick falls `wait` from now unless it falls sooner already; the grid resumes after
  // it as with delayNext. A burst of wake-ups can so only hasten a loop, never hold it off.
  void bringForward(std::chrono::steady_clock::duration wait);

  // Blocks until the next tick. Returns false (at once) when the context ends first.
  bool wait(const Context& ctx);

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace ivra
