#include "util/ticker.h"

#include <gtest/gtest.h>

#include <thread>

namespace ivra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Ticker, DropsMissedTicksKeepingOnePending) {
  Context ctx = Context::background();
  Ticker t(100ms);
  auto start = Clock::now();
  ASSERT_TRUE(t.wait(ctx));
  EXPECT_GE(Clock::now() - start, 100ms);
  // A pass that outlasts several periods (ends half-way between two ticks): exactly one tick is
  // waiting when it ends...
  std::this_thread::sleep_for(550ms);
  auto before = Clock::now();
  ASSERT_TRUE(t.wait(ctx));
  EXPECT_LT(Clock::now() - before, 50ms);
  // ...and the next one comes on the original rhythm, not at once.
  auto grid = Clock::now();
  ASSERT_TRUE(t.wait(ctx));
  EXPECT_GE(Clock::now() - grid, 20ms);
}

TEST(Ticker, OffsetShiftsTheWholeGrid) {
  Context ctx = Context::background();
  auto start = Clock::now();
  Ticker t(100ms, 50ms);
  ASSERT_TRUE(t.wait(ctx));
  EXPECT_GE(Clock::now() - start, 150ms);
  ASSERT_TRUE(t.wait(ctx));
  EXPECT_GE(Clock::now() - start, 250ms);
}

TEST(Ticker, ADelayedTickIsFollowedByTheOriginalGrid) {
  Context ctx = Context::background();
  auto start = Clock::now();
  Ticker t(400ms);
  t.delayNext(500ms);
  ASSERT_TRUE(t.wait(ctx));
  EXPECT_GE(Clock::now() - start, 500ms);
  // The grid of the construction: 800 ms, not 500 + 400.
  ASSERT_TRUE(t.wait(ctx));
  auto second = Clock::now() - start;
  EXPECT_GE(second, 800ms);
  EXPECT_LT(second, 900ms);
}

TEST(Ticker, EndsWhenContextEnds) {
  Context ctx = Context::background().child();
  Ticker t(1h);
  std::thread canceller([&] { ctx.cancel(); });
  EXPECT_FALSE(t.wait(ctx));
  canceller.join();
}

// A wake-up brings a far tick forward but never holds off a near one, so a burst of them
// cannot starve a loop.
TEST(Ticker, BringForwardOnlyHastens) {
  Context ctx = Context::background();
  Ticker far(1h);
  far.bringForward(20ms);
  auto start = Clock::now();
  ASSERT_TRUE(far.wait(ctx));
  EXPECT_LT(Clock::now() - start, 30min);

  Ticker near(50ms);
  near.bringForward(1h);
  start = Clock::now();
  ASSERT_TRUE(near.wait(ctx));
  EXPECT_LT(Clock::now() - start, 30min);
}

}  // namespace
}  // namespace ivra
