// SPDX-License-Identifier: Apache-2.0
#include "context/context.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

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

TEST(Context, ManualClockWakesAWaitWhenAdvancedToItsDeadline) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  const Clock::TimePoint deadline = clock.now() + 10s;
  std::promise<Clock::TimePoint> wokeAt;
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    while (clock.now() < deadline) clock.waitUntil(cv, lock, deadline);
    wokeAt.set_value(clock.now());
  });
  clock.advance(10s - 1ns);
  clock.advance(1ns);
  auto woke = wokeAt.get_future();
  bool ready = woke.wait_for(10s) == std::future_status::ready;
  if (!ready) cv.notify_all();  // a lost wake-up: release the waiter, which is past its deadline
  waiter.join();
  ASSERT_TRUE(ready) << "the advance that reached the deadline did not wake the wait";
  EXPECT_EQ(woke.get(), deadline);
}
