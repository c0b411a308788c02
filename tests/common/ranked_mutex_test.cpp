#include "common/ranked_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

using threads::LockRank;
using threads::RankedMutex;

class RankedMutexTest : public testing::Test {
 protected:
  // Forked children of a threaded test program: run them from a fresh start of it.
  RankedMutexTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  RankedMutex first{LockRank{1, "the first lock"}};
  RankedMutex second{LockRank{2, "the second lock"}};
  RankedMutex third{LockRank{3, "the third lock"}};
};

TEST_F(RankedMutexTest, LocksTakenInTheirOrderNestInAnyRelease) {
  {
    std::lock_guard a(first);
    std::lock_guard c(third);
  }
  // Released out of the order they were taken: what is still held is all that counts.
  std::unique_lock a(first);
  std::unique_lock b(second);
  a.unlock();
  std::unique_lock c(third);
  b.unlock();
  c.unlock();
  std::lock_guard again(first);
}

TEST_F(RankedMutexTest, ALockTakenAgainstTheOrderStopsNamingBoth) {
  EXPECT_DEATH(
      {
        std::lock_guard c(third);
        std::lock_guard a(first);
      },
      "takes the first lock \\(rank 1\\) while it holds the third lock \\(rank 3\\)");
  // Released in between, the third lock no longer counts; the second still does.
  EXPECT_DEATH(
      {
        std::unique_lock b(second);
        std::unique_lock c(third);
        c.unlock();
        std::lock_guard a(first);
      },
      "takes the first lock \\(rank 1\\) while it holds the second lock \\(rank 2\\)");
}

TEST_F(RankedMutexTest, TheSameLockTakenTwiceStopsRatherThanHang) {
  EXPECT_DEATH(
      {
        std::lock_guard b(second);
        std::lock_guard again(second);
      },
      "takes the second lock \\(rank 2\\) while it holds the second lock \\(rank 2\\)");
}

TEST_F(RankedMutexTest, OnlyTheLocksOfTheTakingThreadCount) {
  std::lock_guard c(third);
  std::thread other([&] {
    std::lock_guard a(first);
    std::lock_guard b(second);
  });
  other.join();
}

TEST_F(RankedMutexTest, ATryLockWaitsForNothingButCountsForWhatFollows) {
  std::unique_lock c(third);
  std::unique_lock b(second, std::try_to_lock);
  ASSERT_TRUE(b.owns_lock()) << "against the order, but it cannot wait in a circle";
  c.unlock();
  std::thread other([&] {
    std::unique_lock taken(second, std::try_to_lock);
    EXPECT_FALSE(taken.owns_lock()) << "held by the test's thread";
  });
  other.join();
  EXPECT_DEATH(std::lock_guard a(first),
               "takes the first lock \\(rank 1\\) while it holds the second lock \\(rank 2\\)");
}

TEST_F(RankedMutexTest, WithTheCheckOffNothingIsChecked) {
  // As the shipped program runs: the test programs turn the check on for every test.
  threads::check_lock_order(false);
  {
    std::lock_guard c(third);
    std::lock_guard a(first);
  }
  threads::check_lock_order(true);
  EXPECT_DEATH(
      {
        std::lock_guard c(third);
        std::lock_guard a(first);
      },
      "the third lock");
}

}  // namespace
