#pragma once
// Waiting on a condition that another process or thread makes true, instead of sleeping for a
// guessed delay: the limit only bounds a failure, so a loaded machine makes a test slower, never
// wrong.
#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// True once `done` holds, checked every 20 ms; false when it still does not after `limit`.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace test_support
