/*
 * Supplies the time and the sleeps that can be cut short, through whichever Clock the slot holds,
 * the system's at first. A Waker's flag, guarded by its mutex, carries the wake: wake sets it, and
 * take or a sleep clears it.
 */
#include "common/clock.h"

#include <thread>
#include <utility>

namespace clocks {

void Waker::wake() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool Waker::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

std::chrono::system_clock::time_point SystemClock::now() { return std::chrono::system_clock::now(); }
std::chrono::steady_clock::time_point SystemClock::steady_now() { return std::chrono::steady_clock::now(); }

bool SystemClock::sleep_for(std::chrono::nanoseconds duration, Waker* waker) {
  if (waker == nullptr) {
    std::this_thread::sleep_for(duration);
    return false;
  }
  std::unique_lock lock(waker->mutex_);
  // The flag is what the wait tests, so a wake that came earlier returns at once, and a spurious
  // wake-up goes back to waiting for the time that is left.
  const bool woken = waker->cv_.wait_for(lock, duration, [&] { return waker->pending_; });
  waker->pending_ = false;
  return woken;
}

namespace {
SystemClock& system_clock() {
  static auto& c = *new SystemClock;
  return c;
}
seam::Slot<Clock*>& installed() {
  // Never destroyed: background threads may ask for the time while the process exits.
  static auto& slot = *new seam::Slot<Clock*>(&system_clock());
  return slot;
}
}  // namespace

Clock& current() { return *installed().get(); }

double unix_seconds() {
  const auto since = current().now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

ScopedClock::ScopedClock(Clock& clock) : Scoped(installed(), &clock) {}

}  // namespace clocks
