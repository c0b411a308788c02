// The serial queue the live cast's stages run on.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include "helper/platform/serial_queue.h"

namespace {

namespace platform = helper::platform;

// The gate keeps the first job blocked, so 0 to 4 pile up behind it and the order is checked on
// work that really was queued.
TEST(SerialQueues, RunInOrderAndFinishWhatWasQueued) {
  std::vector<int> ran;
  {
    platform::SerialQueue queue("test-queue");
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    queue.async([opened] { opened.wait(); });
    for (int i = 0; i < 5; ++i) queue.async([&ran, i] { ran.push_back(i); });
    gate.set_value();
    EXPECT_TRUE(queue.sync([&] { ran.push_back(5); }));
    queue.async([&] { ran.push_back(6); });
    queue.finish();  // runs 6 first
    // After finish() both calls answer false and drop their work, so neither 7 nor 8 may show up
    // in ran.
    EXPECT_FALSE(queue.async([&] { ran.push_back(7); }));
    EXPECT_FALSE(queue.sync([&] { ran.push_back(8); }));
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));

  // The last holder may let go from the queue's own work.
  auto queue = std::make_shared<platform::SerialQueue>("test-queue");
  std::promise<void> gate, done;
  auto opened = gate.get_future().share();
  auto finished = done.get_future();
  queue->async([opened] { opened.wait(); });
  // Once queue.reset() below has run, holder is the last reference, so the queue is destroyed from
  // inside this job; the gate keeps the job from starting earlier.
  queue->async([holder = queue, &done]() mutable {
    holder.reset();
    done.set_value();
  });
  queue.reset();
  gate.set_value();
  finished.wait();
}

}  // namespace
