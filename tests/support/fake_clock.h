#pragma once
// A clock for tests. With auto-advance, every sleep returns at once and moves time forward by
// its duration; without it, a sleep blocks until `advance` passes its deadline or it is woken.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/clock.h"

namespace clocks {

// Where a fake clock starts unless told otherwise, in Unix seconds.
inline constexpr std::uint64_t kFakeClockStart = 1'800'000'000;

class FakeClock final : public Clock {
 public:
  explicit FakeClock(bool auto_advance = true,
                     std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{
                         std::chrono::seconds{kFakeClockStart}});
  std::chrono::system_clock::time_point now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  bool sleep_for(std::chrono::nanoseconds duration, Waker* waker = nullptr) override;

  void advance(std::chrono::nanoseconds by);
  // Sleeps taken so far, in order (their requested durations).
  std::vector<std::chrono::nanoseconds> sleeps();
  // Number of threads blocked in sleep_for right now (manual mode).
  int sleepers();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool auto_advance_;
  std::chrono::nanoseconds elapsed_{0};
  std::chrono::system_clock::time_point start_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  int sleepers_ = 0;
};

}  // namespace clocks
