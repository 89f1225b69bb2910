#include "context/context.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Context, DeadlineFollowsTheClock) {
  ManualClock clock;
  Context ctx = Context::withTimeout(3600s, clock);
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(ctx.remaining(), std::chrono::nanoseconds(3600s));
  clock.advance(3600s - 1ns);
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(ctx.pollTimeoutMs(), 1);
  clock.advance(1ns);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(ctx.pollTimeoutMs(), 0);
}

TEST(Context, CancelReachesEveryCopy) {
  Context ctx = Context::background();
  Context copy = ctx;
  EXPECT_FALSE(copy.done());
  EXPECT_EQ(copy.remaining(), std::nullopt);
  EXPECT_EQ(copy.pollTimeoutMs(), -1);
  ctx.cancel();
  EXPECT_TRUE(copy.done());
  EXPECT_EQ(copy.err().message(), "context canceled");
}
