/*
 * Checks that a scoped clock replaces the current one until its scope ends, and that a wake either
 * cuts a running sleep short or is kept for the next one.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fake_clock.h"

namespace {

using namespace std::chrono_literals;

TEST(Clock, ScopedClocksNestAndTheSystemClockReturns) {
  clocks::Clock* system = &clocks::current();
  clocks::FakeClock outer(true, std::chrono::system_clock::time_point{std::chrono::seconds{100}});
  {
    clocks::ScopedClock use_outer(outer);
    clocks::FakeClock inner(true, std::chrono::system_clock::time_point{std::chrono::seconds{200}});
    {
      clocks::ScopedClock use_inner(inner);
      EXPECT_DOUBLE_EQ(clocks::unix_seconds(), 200.0);
    }
    EXPECT_DOUBLE_EQ(clocks::unix_seconds(), 100.0);
  }
  EXPECT_EQ(&clocks::current(), system);
}

TEST(Clock, WakeCutsASleepShortAndIsKeptWhenNobodySleeps) {
  clocks::SystemClock clock;
  clocks::Waker waker;
  waker.wake();  // before anyone sleeps: the next sleep ends at once
  EXPECT_TRUE(clock.sleep_for(1h, &waker));
  EXPECT_FALSE(waker.take()) << "a sleep consumes the wake";

  // The wake may come before or after the thread begins to sleep. Either order must end the hour
  // at once, so the test needs no further synchronisation before join.
  std::thread sleeper([&] { EXPECT_TRUE(clock.sleep_for(1h, &waker)); });
  waker.wake();
  sleeper.join();
  EXPECT_FALSE(clock.sleep_for(1ms, &waker)) << "an unwoken sleep runs to its end";
}

}  // namespace
