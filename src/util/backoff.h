// How long a loop waits before its next try while the server is away or busy: exponentially
// longer after each failure in a row, with full jitter, so a fleet that lost its server at the
// same moment neither hammers it nor comes back in one wave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace ivra {

// Uniformly distributed 64-bit values. Not shared between threads: each loop holds its own.
using RandomSource = std::function<std::uint64_t()>;

// A generator seeded from the operating system's random source, different in every process.
RandomSource platformRandom();

// A value uniformly drawn from [lo, hi] (lo when hi <= lo): the source's smallest value gives
// lo and its largest hi, so a test with a fixed source sees exact waits.
std::chrono::milliseconds uniformBetween(RandomSource& random, std::chrono::milliseconds lo,
                                         std::chrono::milliseconds hi);

class Backoff {
 public:
  // `interval` is the loop's rhythm while things work, `cap` the longest wait (at least the
  // interval).
  Backoff(std::chrono::milliseconds interval, std::chrono::milliseconds cap);

  // Counts a failed try and returns the wait before the next: drawn from [interval,
  // min(cap, interval·2^n)] after the n-th failure in a row, never below the interval (a loop
  // is never faster than its rhythm). A server's Retry-After is honoured up to the cap, with
  // up to one interval added so the agents it was told to all do not return at one instant.
  std::chrono::milliseconds failed(RandomSource& random,
                                   std::optional<std::chrono::milliseconds> retryAfter = {});
  // Counts a failed try and returns a wait without jitter: the interval after the first
  // failure, doubling with each further one, at most the cap.
  std::chrono::milliseconds failedSteady();
  // A success: the next failure starts over from the interval.
  void succeeded() { failures_ = 0; }

  int failures() const { return failures_; }

 private:
  // min(cap, interval·2^n)
  std::chrono::milliseconds ceiling(int n) const;

  std::chrono::milliseconds interval_;
  std::chrono::milliseconds cap_;
  int failures_ = 0;
};

}  // namespace ivra
