#include "common/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

namespace {

TEST(Threads, EverySpawnedThreadHasItsOwnAlternateStackAndName) {
  stack_t first{}, second{};
  char name[16] = {};
  auto a = threads::spawn("vh-first-thread-long", [&] {
    ::sigaltstack(nullptr, &first);
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
  });
  a.join();
  auto b = threads::spawn("", [&] { ::sigaltstack(nullptr, &second); });
  b.join();
  EXPECT_EQ(first.ss_flags & SS_DISABLE, 0);
  EXPECT_GE(first.ss_size, 32u * 1024) << "room for the crash handler (a sanitizer may have given the thread its own)";
  EXPECT_EQ(second.ss_flags & SS_DISABLE, 0);
  EXPECT_STREQ(name, "vh-first-thread");
}

}  // namespace
