#pragma once
// The one source of time for waits, back-offs, polls and time stamps, so that tests can run
// long loops without real waiting.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace clocks {

// Lets another thread cut a sleep short. A wake that arrives while nobody sleeps is kept
// for the next sleep.
class Waker {
 public:
  void wake();
  bool take();  // true (and cleared) when a wake is pending

 private:
  friend class SystemClock;
  friend class FakeClock;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // Sleeps for `duration`, or until `waker` is woken; answers true when woken.
  virtual bool sleep_for(std::chrono::nanoseconds duration, Waker* waker = nullptr) = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  bool sleep_for(std::chrono::nanoseconds duration, Waker* waker = nullptr) override;
};

// The clock in force: the system clock unless a test installed another.
Clock& current();
// Unix time in seconds with a fraction, from the clock in force.
double unix_seconds();

// Test seam: `clock` is the clock in force while alive. It must outlive the override.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

// A clock for tests. With auto-advance, every sleep returns at once and moves time forward by
// its duration; without it, a sleep blocks until `advance` passes its deadline or it is woken.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(bool auto_advance = true,
                     std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{
                         std::chrono::seconds{1'800'000'000}});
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
