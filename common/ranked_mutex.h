#pragma once
// Locks that nest in one written order. Each has a rank; a thread that holds a lock takes only locks
// of a higher rank, so that two threads never wait for each other in a circle. The order is checked
// on every lock once a process turns the check on (the test programs do, for every test): a lock
// taken against it stops the process, naming both locks. Off, as in the shipped program, a lock
// costs one relaxed load more than its mutex.
#include <atomic>
#include <mutex>

namespace threads {

// A lock's place in the order (lower ranks are taken first) and its name in a report.
struct LockRank {
  int rank = 0;
  const char* name = "";
};

// Turns the check on or off for the whole process.
void check_lock_order(bool on);

namespace ranked_detail {
// The switch, inline so that a lock with the check off costs one relaxed load and no call.
inline std::atomic<bool>& order_checked() {
  static constinit std::atomic<bool> on{false};
  return on;
}
inline bool checking() { return order_checked().load(std::memory_order_relaxed); }
// Before a waiting lock, with the check on: stops the process when the thread holds a lock of this
// rank or a higher one.
void before_lock(const LockRank& rank);
// What the thread holds, by the address of each lock's rank.
void held(const LockRank& rank);
void released(const LockRank& rank);
}  // namespace ranked_detail

// A lockable (std::mutex, or any type with lock and unlock) with a rank.
template <class Lockable = std::mutex>
class Ranked {
 public:
  constexpr explicit Ranked(LockRank rank) : rank_(rank) {}
  Ranked(const Ranked&) = delete;
  Ranked& operator=(const Ranked&) = delete;

  void lock() {
    const bool checked = ranked_detail::checking();
    if (checked) ranked_detail::before_lock(rank_);
    lockable_.lock();
    if (checked) ranked_detail::held(rank_);
    recorded_ = checked;
  }
  // Waits for nothing, so it cannot close a circle: it is not checked, but what it takes counts as
  // held for the locks after it.
  bool try_lock() requires requires(Lockable& l) { l.try_lock(); }
  {
    if (!lockable_.try_lock()) return false;
    const bool checked = ranked_detail::checking();
    if (checked) ranked_detail::held(rank_);
    recorded_ = checked;
    return true;
  }
  void unlock() {
    if (recorded_) {
      recorded_ = false;
      ranked_detail::released(rank_);
    }
    lockable_.unlock();
  }
  const LockRank& rank() const { return rank_; }

 private:
  Lockable lockable_;
  LockRank rank_;
  bool recorded_ = false;  // written only by the holder
};

using RankedMutex = Ranked<std::mutex>;

}  // namespace threads
