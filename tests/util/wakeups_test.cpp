#include "util/wakeups.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/ticker.h"

namespace ivra {
namespace {

using namespace std::chrono_literals;

// A wake-up ends the wait it finds, and one that comes while the loop is busy between waits is
// kept for the next wait; the loop's own context still ends every wait.
TEST(Wakeups, EndsTheArmedWaitAndKeepsOneThatCameBetweenWaits) {
  Wakeups wakeups;
  auto waiter = wakeups.waiter();
  Context run = Context::background().child();

  Ticker ticker(1h);
  Context waiting = waiter->arm(run);
  std::thread notifier([&] { wakeups.notify(); });
  EXPECT_FALSE(ticker.wait(waiting));  // the hour cut short
  notifier.join();
  EXPECT_TRUE(waiter->woken());

  wakeups.notify();  // while no wait is armed
  Context armed = waiter->arm(run);
  EXPECT_TRUE(armed.done());
  EXPECT_TRUE(waiter->woken());
  EXPECT_FALSE(waiter->woken());
  EXPECT_FALSE(waiter->arm(run).done());

  Context ended = waiter->arm(run);
  run.cancel();
  EXPECT_TRUE(ended.done());
  EXPECT_FALSE(waiter->woken()) << "the end of the run is no wake-up";
}

TEST(Wakeups, WakesEveryLiveWaiter) {
  Wakeups wakeups;
  auto a = wakeups.waiter();
  auto b = wakeups.waiter();
  { auto gone = wakeups.waiter(); }
  wakeups.notify();
  EXPECT_TRUE(a->woken());
  EXPECT_TRUE(b->woken());
}

}  // namespace
}  // namespace ivra
