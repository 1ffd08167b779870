#include "util/context.h"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace ivra
