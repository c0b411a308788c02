#pragma once
// Test double of the administrator prompt: answers steps with queued outcomes (success when the
// queue is empty) and records each step with the name of the thread it ran on. A gate can hold
// steps until released. Installed with admin_runner::ScopedExecutor(runner.executor()).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/platform/admin_runner.h"

namespace platform::admin_runner {

class ScriptedExecutor {
 public:
  struct Call {
    Step step;
    std::string thread_name;
  };

  void push(Outcome outcome);
  void hold();  // steps wait in the executor until release()
  void release();
  std::vector<Call> calls();
  int max_concurrent();
  // Blocks until at least `n` steps have entered the executor.
  void wait_for_calls(std::size_t n);
  Executor executor();

 private:
  Outcome run(const Step& step);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Outcome> outcomes_;
  std::vector<Call> calls_;
  bool held_ = false;
  int active_ = 0, max_active_ = 0;
};

}  // namespace platform::admin_runner
