#pragma once
// Process-wide values that tests replace for a while: HOME, the system root, the keychain, the
// executor of administrator steps, … The shipped program changes a slot only at start-up, where it
// installs the functions that lower layers call up through (a module's set_…/install_…); after
// that, only tests do.
#include <mutex>
#include <utility>

namespace seam {

template <class T>
class Slot {
 public:
  explicit Slot(T initial = T{}) : value_(std::move(initial)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  T exchange(T next) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(next));
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// Puts a value into a slot while alive, then puts the previous one back.
template <class T>
class Scoped {
 public:
  Scoped(Slot<T>& slot, T value) : slot_(slot), previous_(slot.exchange(std::move(value))) {}
  ~Scoped() { slot_.exchange(std::move(previous_)); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  Slot<T>& slot_;
  T previous_;
};

// Forgets a module's process-wide state (caches, what this process did, its background work).
// Each module that keeps such state registers its reset once; the tests run every registered one
// before and after each test, and the shipped program never does.
class RegisterReset {
 public:
  explicit RegisterReset(void (*reset)());
};
void reset_all();

}  // namespace seam
