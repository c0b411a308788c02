/*
 * Runs queued work in order on one thread. The mutex guards the deque and the finishing flag, and
 * once that flag is set new work is refused while the queued work still runs. The thread holds
 * only the shared state, never the queue object, so it can outlive it.
 */
#include "helper/platform/serial_queue.h"

#include <future>

#include "common/thread.h"

namespace helper::platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), shared_(std::make_shared<Shared>()) {
  thread_ = threads::spawn(label_, [shared = shared_] { run(shared); });
  thread_id_ = thread_.get_id();
}

SerialQueue::~SerialQueue() {
  if (!thread_.joinable()) return;
  if (on_queue()) {
    // The last holder let go from the queue's own work: the thread ends by itself after it.
    {
      std::lock_guard hold(shared_->mutex);
      shared_->finishing = true;
    }
    shared_->cv.notify_all();
    thread_.detach();
    return;
  }
  finish();
}

void SerialQueue::run(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock hold(shared->mutex);
      shared->cv.wait(hold, [&] { return shared->finishing || !shared->work.empty(); });
      if (shared->work.empty()) return;  // finishing, and nothing left
      next = std::move(shared->work.front());
      shared->work.pop_front();
    }
    // Runs with the mutex released, so the work may itself queue more.
    next();
  }
}

bool SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard hold(shared_->mutex);
    if (shared_->finishing) return false;
    shared_->work.push_back(std::move(work));
  }
  shared_->cv.notify_one();
  return true;
}

bool SerialQueue::sync(std::function<void()> work) {
  std::promise<void> done;
  auto finished = done.get_future();
  // Capturing locals by reference holds because this call waits until the work has run.
  if (!async([&] {
        work();
        done.set_value();
      })) {
    return false;
  }
  finished.wait();
  return true;
}

void SerialQueue::finish() {
  {
    std::lock_guard hold(shared_->mutex);
    shared_->finishing = true;
  }
  shared_->cv.notify_all();
  // A thread cannot join itself, so a call from the queue's own work only marks it as finishing.
  if (thread_.joinable() && !on_queue()) thread_.join();
}

}  // namespace helper::platform
