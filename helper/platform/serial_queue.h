#pragma once
// A serial queue: one thread of its own that runs the work given to it, one piece at a time, in
// the order given. The owner ends it with finish(), which runs what is queued and joins the thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace helper::platform {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Finishes the queue unless that was done, or detaches from it when called on the queue itself.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  // Queues work; false (and the work dropped) once the queue is finishing.
  bool async(std::function<void()> work);
  // Runs work on the queue after what is queued and waits for it; false once finishing. Never
  // called from the queue's own work.
  bool sync(std::function<void()> work);
  // Runs what is queued, then ends the thread and joins it. Later work is refused.
  void finish();
  bool on_queue() const { return std::this_thread::get_id() == thread_id_; }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> work;
    bool finishing = false;
  };
  static void run(const std::shared_ptr<Shared>& shared);

  std::string label_;
  std::shared_ptr<Shared> shared_;  // the thread keeps it alive when it outlives the queue
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace helper::platform
