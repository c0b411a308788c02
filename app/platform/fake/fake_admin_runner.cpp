/*
 * Stands in for the administrator prompt: each step is recorded, waits while the gate is held,
 * then takes the oldest queued outcome. One mutex guards the state, and one condition variable
 * serves both the gate and wait_for_calls.
 */
#include "app/platform/fake/fake_admin_runner.h"

#include <pthread.h>

#include <algorithm>

namespace platform::admin_runner {

void ScriptedExecutor::push(Outcome outcome) {
  std::lock_guard lock(mutex_);
  outcomes_.push_back(std::move(outcome));
}

void ScriptedExecutor::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void ScriptedExecutor::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  cv_.notify_all();
}

std::vector<ScriptedExecutor::Call> ScriptedExecutor::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

int ScriptedExecutor::max_concurrent() {
  std::lock_guard lock(mutex_);
  return max_active_;
}

void ScriptedExecutor::wait_for_calls(std::size_t n) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return calls_.size() >= n; });
}

// The returned function keeps a bare `this`, so this object must outlive every use of it.
Executor ScriptedExecutor::executor() {
  return [this](const Step& step) { return run(step); };
}

Outcome ScriptedExecutor::run(const Step& step) {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  std::unique_lock lock(mutex_);
  // Recorded before the wait at the gate, so wait_for_calls also sees steps that are still held.
  calls_.push_back({step, name});
  // A held step counts as active, so two steps inside together raise the maximum to 2.
  max_active_ = std::max(max_active_, ++active_);
  cv_.notify_all();
  cv_.wait(lock, [&] { return !held_; });
  --active_;
  if (outcomes_.empty()) return {};
  Outcome outcome = std::move(outcomes_.front());
  outcomes_.pop_front();
  return outcome;
}

}  // namespace platform::admin_runner
