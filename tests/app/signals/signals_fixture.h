#pragma once
// Shared set-up of the signals tests: a temporary HOME, a fake clock, and a clean aggregator and
// context before and after every test. The clock does not move by itself unless asked to, so that a
// signals thread started by init stays asleep while a test works on the aggregator.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/signals/signals.h"
#include "app/signals/signals_internal.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace signals_test {

inline constexpr double kStart = 1'800'000'000.0;  // the fake clock's start, in Unix seconds

class SignalsTest : public test_support::TempHomeTest {
 protected:
  explicit SignalsTest(bool auto_advance = false) : clock(auto_advance) {}
  // The upload worker runs on this fixture's clock: it ends before the clock goes.
  void TearDown() override { signals::reset_for_tests(); }

  static signals::Aggregator snapshot() {
    return signals::state().with([](const signals::Aggregator& a) { return a; });
  }
  static void record(signals::Signal s) {
    auto clean = signals::sanitize(std::move(s));
    ASSERT_TRUE(clean.has_value());
    signals::state().with([&](signals::Aggregator& a) { a.record(std::move(*clean)); });
  }

  clocks::FakeClock clock;
  clocks::ScopedClock scoped_clock{clock};
};

// Polls `done` in real time until it holds; false after a generous bound, so that a signals thread
// that is stuck fails the test instead of hanging it.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

inline signals::Signal make_signal(std::string code, double ts = kStart,
                                   signals::Severity severity = signals::Severity::Error,
                                   signals::Component component = signals::Component::HostApp) {
  signals::Signal s;
  s.component = component;
  s.code = std::move(code);
  s.severity = severity;
  s.first_ts = s.last_ts = ts;
  return s;
}

}  // namespace signals_test
