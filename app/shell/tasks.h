#pragma once
// Background work of the application: asynchronous commands and start-up tasks each run on a
// thread of their own, started through threads::spawn and tracked here, so that tests and the
// command-invocation tool can wait for them. The shipped program never stops them; they end by
// themselves or with the process.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/clock.h"

namespace tasks {

class TaskSet {
 public:
  // Told the name of every task as it starts (tests watch the start order through it).
  using StartObserver = std::function<void(const std::string& name)>;

  explicit TaskSet(StartObserver on_start = {}) : on_start_(std::move(on_start)) {}
  ~TaskSet();  // stops and waits, like stop_and_wait
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Runs `body` on a new thread named `name`. Never fails: a thread that cannot be created
  // is reported on standard error and the body is dropped.
  void start(std::string name, std::function<void()> body);

  // Sleeps on the clock in force. False when the set is stopping (only tests stop it), which
  // also cuts a running sleep short.
  bool sleep_for(std::chrono::nanoseconds duration);
  bool stopping() const;

  // Waits until every task has ended, also those started meanwhile.
  void wait_idle();
  // Ends the sleeps of every task and waits for all of them (tests).
  void stop_and_wait();
  // Tasks not yet waited for.
  std::size_t count() const;

 private:
  struct Entry;
  // Moves the threads of ended tasks out of the list, to be joined without the lock.
  std::list<std::thread> take_finished_locked();

  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Entry>> entries_;
  bool stopping_ = false;
  StartObserver on_start_;
  std::list<clocks::Waker*> sleepers_;
};

// The process's task set.
TaskSet& background();

}  // namespace tasks
