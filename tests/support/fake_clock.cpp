/*
 * Keeps one elapsed offset under a mutex and derives both the wall time and the steady time from
 * it, so the two move in step. A sleep either adds to that offset itself or waits until advance()
 * has added enough.
 */
#include "tests/support/fake_clock.h"

namespace clocks {

FakeClock::FakeClock(bool auto_advance, std::chrono::system_clock::time_point start)
    : auto_advance_(auto_advance), start_(start) {}

std::chrono::system_clock::time_point FakeClock::now() {
  std::lock_guard lock(mutex_);
  return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

std::chrono::steady_clock::time_point FakeClock::steady_now() {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point{} + elapsed_;
}

bool FakeClock::sleep_for(std::chrono::nanoseconds duration, Waker* waker) {
  // A wake that is already pending ends the call before it is recorded, so sleeps() does not list
  // it.
  if (waker != nullptr && waker->take()) return true;
  std::unique_lock lock(mutex_);
  sleeps_.push_back(duration);
  if (auto_advance_) {
    elapsed_ += duration;
    return false;
  }
  // Counted in fake time: a 5 s sleep begun at elapsed 10 s ends once advance() has reached 15 s.
  const auto deadline = elapsed_ + duration;
  ++sleepers_;
  cv_.notify_all();
  bool woken = false;
  while (elapsed_ < deadline) {
    // Short real waits so that a waker, which does not know this clock, is seen promptly.
    cv_.wait_for(lock, std::chrono::milliseconds(2));
    if (waker != nullptr && waker->take()) {
      woken = true;
      break;
    }
  }
  --sleepers_;
  return woken;
}

void FakeClock::advance(std::chrono::nanoseconds by) {
  {
    std::lock_guard lock(mutex_);
    elapsed_ += by;
  }
  cv_.notify_all();
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

int FakeClock::sleepers() {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

}  // namespace clocks
