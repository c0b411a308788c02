/*
 * Checks that threads::spawn starts threads with an alternate signal stack and a name, and that
 * Guarded::with runs its callbacks one at a time.
 */
#include "common/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>
#include <vector>

namespace {

// Both queries run inside the spawned thread because they report on the calling thread. The
// results are read only after join, so there is no race.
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
  // Linux keeps 15 characters of a thread name plus the terminator, so the 20 characters given
  // come back cut.
  EXPECT_STREQ(name, "vh-first-thread");
}

TEST(Guarded, EachUseRunsAloneAndAnswersWhatItReturns) {
  threads::Guarded<std::vector<int>> guarded;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.push_back(threads::spawn("", [&guarded, w] {
      // Read, yield, write: two uses overlapping would lose one of the appends.
      for (int i = 0; i < 500; ++i) {
        guarded.with([&](std::vector<int>& values) {
          auto copy = values;
          std::this_thread::yield();
          copy.push_back(w);
          values = std::move(copy);
        });
      }
    }));
  }
  for (auto& writer : writers) writer.join();
  // Four writers append 500 values each; one lost update would leave fewer.
  EXPECT_EQ(guarded.with([](const std::vector<int>& values) { return values.size(); }), 2000u);
}

}  // namespace
