#include "util/backoff.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <vector>

namespace ivra {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

RandomSource fixed(std::uint64_t v) {
  return [v] { return v; };
}
constexpr std::uint64_t kLowest = 0;
constexpr std::uint64_t kHighest = std::numeric_limits<std::uint64_t>::max();

TEST(Backoff, WaitsLieBetweenTheIntervalAndADoublingCeilingUpToTheCap) {
  struct Case {
    const char* name;
    std::uint64_t draw;
    std::vector<milliseconds> waits;  // after the 1st, 2nd ... failure in a row
  } cases[] = {
      {"lowest draws keep the interval", kLowest, {5s, 5s, 5s, 5s, 5s, 5s, 5s}},
      // 10, 20, 40, 80, 160 s, then the cap of 5 min.
      {"highest draws reach the ceiling", kHighest, {10s, 20s, 40s, 80s, 160s, 300s, 300s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RandomSource r = fixed(c.draw);
    Backoff b(5s, 5min);
    std::vector<milliseconds> got;
    for (std::size_t i = 0; i < c.waits.size(); ++i) got.push_back(b.failed(r));
    EXPECT_EQ(got, c.waits);
    EXPECT_EQ(b.failures(), static_cast<int>(c.waits.size()));
  }
  // Half-way draws lie half-way: the jitter covers the whole range, not its ends alone.
  RandomSource half = fixed(kHighest / 2);
  Backoff b(5s, 5min);
  EXPECT_EQ(b.failed(half), 7500ms);
  EXPECT_EQ(b.failed(half), 12500ms);
}

TEST(Backoff, ASuccessStartsOver) {
  RandomSource r = fixed(kHighest);
  Backoff b(1s, 1min);
  for (int i = 0; i < 4; ++i) (void)b.failed(r);
  b.succeeded();
  EXPECT_EQ(b.failures(), 0);
  EXPECT_EQ(b.failed(r), 2s);
}

TEST(Backoff, RetryAfterIsHonouredUpToTheCap) {
  struct Case {
    const char* name;
    std::uint64_t draw;
    milliseconds retryAfter;
    milliseconds wait;
  } cases[] = {
      // The server's wait, plus a share of one interval so a fleet told the same does not
      // return at one instant.
      {"longer than the backoff, lowest draw", kLowest, 30s, 30s},
      {"longer than the backoff, highest draw", kHighest, 30s, 35s},
      {"shorter than the backoff: the backoff holds", kHighest, 1s, 10s},
      {"beyond the cap", kLowest, 24h, 5min},
      {"beyond the cap, highest draw", kHighest, 24h, 5min},
      {"zero", kLowest, 0s, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RandomSource r = fixed(c.draw);
    Backoff b(5s, 5min);
    EXPECT_EQ(b.failed(r, c.retryAfter), c.wait);
  }
}

TEST(Backoff, SteadyWaitsDoubleFromTheIntervalToTheCap) {
  Backoff b(1min, 1h);
  std::vector<milliseconds> got;
  for (int i = 0; i < 9; ++i) got.push_back(b.failedSteady());
  EXPECT_EQ(got, (std::vector<milliseconds>{1min, 2min, 4min, 8min, 16min, 32min, 1h, 1h, 1h}));
  b.succeeded();
  EXPECT_EQ(b.failedSteady(), 1min);
}

TEST(Backoff, PlatformSourcesDifferAndSpreadTheirDraws) {
  // Two processes (here: two sources) started together draw different phases.
  RandomSource a = platformRandom();
  RandomSource b = platformRandom();
  EXPECT_NE(a(), b());
  std::set<milliseconds::rep> seen;
  for (int i = 0; i < 200; ++i) {
    milliseconds d = uniformBetween(a, 5000ms, 9999ms);
    ASSERT_GE(d, 5000ms);
    ASSERT_LE(d, 9999ms);
    seen.insert(d.count() / 500);  // ten bins of half a second
  }
  EXPECT_EQ(seen.size(), 10u);
}

}  // namespace
}  // namespace ivra
