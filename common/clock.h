#pragma once
// The one source of time for waits, back-offs, polls and time stamps, so that tests can run
// long loops without real waiting.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/seam.h"

namespace clocks {

// Lets another thread cut a sleep short. A wake that arrives while nobody sleeps is kept
// for the next sleep.
class Waker {
 public:
  void wake();
  bool take();  // true (and cleared) when a wake is pending

 private:
  friend class SystemClock;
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
class ScopedClock : seam::Scoped<Clock*> {
 public:
  explicit ScopedClock(Clock& clock);
};

}  // namespace clocks
