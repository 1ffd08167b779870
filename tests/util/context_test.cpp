#include "util/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace ivra {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::background();
  Context a = root.child();
  Context b = a.child();
  EXPECT_FALSE(b.done());
  a.cancel();
  EXPECT_TRUE(b.done());
  EXPECT_TRUE(b.err().error().is(ErrorKind::kCanceled));
  EXPECT_EQ(b.err().error().message(), "context canceled");
  EXPECT_FALSE(root.done());
  // A child made from an ended parent starts ended.
  EXPECT_TRUE(a.child().done());
}

TEST(Context, DeadlineIsInheritedAndNeverExtended) {
  Context root = Context::background();
  auto soon = Context::Clock::now() + 50ms;
  Context p = root.withDeadline(soon);
  Context c = p.withTimeout(1h);
  ASSERT_TRUE(c.deadline().has_value());
  EXPECT_EQ(*c.deadline(), soon);
  EXPECT_FALSE(c.sleepFor(10s));  // ends at the inherited deadline, not after 10 s
  EXPECT_TRUE(c.done());
  EXPECT_FALSE(c.cancelled());
  EXPECT_EQ(c.err().error().message(), "context deadline exceeded");
}

TEST(Context, CancelFromAnotherThreadWakesSleeper) {
  Context ctx = Context::background().child();
  std::thread t([&] { ctx.sleepFor(1h); });
  ctx.cancel();
  t.join();  // would hang if the wake-up were lost
  EXPECT_TRUE(ctx.done());
}

TEST(Context, OnCancelRunsOnceOnCancelOnlyWhileRegistered) {
  Context root = Context::background();
  Context ctx = root.child();
  int ran = 0, withdrawn = 0;
  Context::OnCancel reg(ctx, [&] { ++ran; });
  { Context::OnCancel gone(ctx, [&] { ++withdrawn; }); }
  Context::OnCancel byDeadline(root.withDeadline(Context::Clock::now()), [&] { ++withdrawn; });
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(withdrawn, 0);  // a passed deadline does not run it
  root.cancel();  // reaches ctx through the child link
  ctx.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(withdrawn, 1);  // only the deadline child's, by the cancel of its parent
  // Registering on an ended context runs at once, on this thread.
  int late = 0;
  Context::OnCancel after(ctx, [&] { ++late; });
  EXPECT_EQ(late, 1);
}

// Ending a registration while its callback runs on the cancelling thread waits for the callback,
// so the callback may use what the registration's owner is about to free.
TEST(Context, EndingARegistrationWaitsForItsRunningCallback) {
  Context ctx = Context::background();
  std::atomic<bool> entered{false}, finished{false};
  auto reg = std::make_unique<Context::OnCancel>(ctx, [&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { ctx.cancel(); });
  while (!entered) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

// Cancels crossing the end of waits and the end of children, on many threads at once: every wait
// ends and nothing is left waiting (a lost wake-up hangs this test).
TEST(Context, CancelsRacingWaitsAndEndingChildrenNeverHang) {
  for (int round = 0; round < 300; ++round) {
    Context root = Context::background();
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([c = root.child(), i]() mutable {
        if (i == 0) c.wait();
        if (i == 1) c.sleepFor(1h);
        std::atomic<int> hits{0};
        std::optional<Context::OnCancel> reg;
        reg.emplace(c, [&] { ++hits; });
        reg.reset();
        c = Context::background();  // the child goes while its parent may be cancelling it
      });
    }
    root.cancel();
    for (auto& t : threads) t.join();
  }
}

}  // namespace
}  // namespace ivra
