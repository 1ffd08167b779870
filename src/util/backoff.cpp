/*
 * Turns a run of failures into waiting times. Both failure paths raise the count first and take
 * their limit from ceiling(): failed() draws between the interval and that limit, failedSteady()
 * returns the limit itself. The count grows until succeeded() clears it.
 */
#include "util/backoff.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

namespace ivra {

using std::chrono::milliseconds;

RandomSource platformRandom() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  // std::function needs a copyable target; copies share this engine and continue one sequence.
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine] { return (*engine)(); };
}

milliseconds uniformBetween(RandomSource& random, milliseconds lo, milliseconds hi) {
  if (hi <= lo) return lo;
  const auto span = static_cast<long double>(hi.count() - lo.count());
  const long double share = static_cast<long double>(random()) /
                            static_cast<long double>(std::numeric_limits<std::uint64_t>::max());
  return lo + milliseconds(static_cast<milliseconds::rep>(std::llround(share * span)));
}

Backoff::Backoff(milliseconds interval, milliseconds cap)
    : interval_(interval), cap_(std::max(cap, interval)) {}

milliseconds Backoff::ceiling(int n) const {
  milliseconds c = interval_;
  // Stops doubling at the cap: 1 s with a 5 s cap goes 1, 2, 4, 8, then is cut to 5.
  for (int i = 0; i < n && c < cap_; ++i) c *= 2;
  return std::min(c, cap_);
}

milliseconds Backoff::failed(RandomSource& random, std::optional<milliseconds> retryAfter) {
  if (failures_ < std::numeric_limits<int>::max()) ++failures_;
  milliseconds wait = uniformBetween(random, interval_, ceiling(failures_));
  if (retryAfter) {
    const milliseconds asked = std::min(*retryAfter, cap_);
    // With a 1 s interval and 60 s cap, asked 10 s over a drawn 4 s gives 10 to 11 s.
    if (asked > wait) wait = std::min(cap_, asked + uniformBetween(random, {}, interval_));
  }
  return wait;
}

milliseconds Backoff::failedSteady() {
  if (failures_ < std::numeric_limits<int>::max()) ++failures_;
  return ceiling(failures_ - 1);
}

}  // namespace ivra
