/*
 * Runs each task on its own thread and keeps an entry for it until the thread is joined. A start
 * lists the entry and spawns the thread, the thread marks itself done, and a later start or wait
 * takes the thread out and joins it. One mutex guards the entries, the sleepers and the stopping
 * flag; joins and sleeps happen outside it, because running tasks take the same mutex themselves.
 */
#include "app/shell/tasks.h"

#include <atomic>
#include <cstdio>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/signals/signals.h"
#include "common/thread.h"

namespace tasks {

struct TaskSet::Entry {
  std::thread thread;
  std::atomic<bool> done{false};
};

TaskSet::~TaskSet() { stop_and_wait(); }

std::list<std::thread> TaskSet::take_finished_locked() {
  std::list<std::thread> finished;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Acquire pairs with the release store at the end of the thread. Setting the flag is its last
    // step, so joining such a thread is brief.
    if ((*it)->done.load(std::memory_order_acquire) && (*it)->thread.joinable()) {
      finished.push_back(std::move((*it)->thread));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return finished;
}

void TaskSet::start(std::string name, std::function<void()> body) {
  auto entry = std::make_shared<Entry>();
  std::list<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    finished = take_finished_locked();
    // Called with the mutex held, so an observer that calls back into the set would deadlock.
    if (on_start_) on_start_(name);
    try {
      // The entry is listed before the thread runs, so that a wait never misses it.
      entries_.push_back(entry);
      // The thread shares the entry: a wait may take it out of the list while the thread ends.
      entry->thread = threads::spawn(name, [entry, name, body = std::move(body)]() mutable {
        try {
          // The local owner destroys the body's captures inside the try and before the entry
          // counts as done.
          auto run = std::move(body);
          run();
        } catch (...) {
          // An escaping exception would end the whole program.
          std::fprintf(stderr, "task %s failed with an unexpected error\n", name.c_str());
          signals::report_detailed(signals::Component::HostApp, "host_app.task.unexpected_error",
                                   signals::Severity::Error, std::nullopt, {}, nlohmann::json::object());
        }
        entry->done.store(true, std::memory_order_release);
      });
    } catch (const std::system_error& e) {
      entries_.pop_back();
      std::fprintf(stderr, "could not start task %s: %s\n", name.c_str(), e.what());
    }
  }
  for (auto& t : finished) t.join();
}

bool TaskSet::sleep_for(std::chrono::nanoseconds duration) {
  clocks::Waker waker;
  std::list<clocks::Waker*>::iterator me;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    me = sleepers_.insert(sleepers_.end(), &waker);
  }
  clocks::current().sleep_for(duration, &waker);
  std::lock_guard lock(mutex_);
  // List iterators stay valid while other sleepers come and go.
  sleepers_.erase(me);
  return !stopping_;
}

bool TaskSet::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void TaskSet::wait_idle() {
  for (;;) {
    std::thread next;
    {
      std::lock_guard lock(mutex_);
      if (entries_.empty()) return;
      next = std::move(entries_.front()->thread);
      entries_.pop_front();
    }
    if (next.joinable()) next.join();
  }
}

void TaskSet::stop_and_wait() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto* waker : sleepers_) waker->wake();
  }
  wait_idle();
  std::lock_guard lock(mutex_);
  // Cleared so that tasks started later can sleep normally again.
  stopping_ = false;
}

std::size_t TaskSet::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

TaskSet& background() {
  // Never destroyed: the destructor would make process exit wait for the tasks.
  static auto& set = *new TaskSet();
  return set;
}

}  // namespace tasks
