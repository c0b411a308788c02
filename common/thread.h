#pragma once
// Threads of this program. Each one starts with its own alternate signal stack, so that the crash
// handler still runs when the thread overflowed its stack.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace threads {

// Gives the calling thread an alternate signal stack unless it has one; it is freed when the
// thread ends. Cheap to call again.
void ensure_alt_stack();

// Names the calling thread (the system keeps the first 15 bytes).
void set_name(const std::string& name);

// A std::thread whose body starts with ensure_alt_stack and the given name.
template <class F>
std::thread spawn(std::string name, F&& body) {
  return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
    ensure_alt_stack();
    if (!name.empty()) set_name(name);
    body();
  });
}

// Runs `body` on a new thread with a stack of `stack_bytes`, started like spawn's, and waits for
// it to end. Answers 0, or the error number when the thread could not be created.
int run_with_stack(std::string name, std::size_t stack_bytes, std::function<void()> body);

// A value and the mutex its readers and writers hold. The value is reached only through `with`,
// which runs `use` on it with the mutex held and answers what `use` answers: no reader can forget
// the lock, nor keep a reference past it unless `use` hands one out.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class Use>
  decltype(auto) with(Use&& use) {
    std::lock_guard held(mutex_);
    return std::forward<Use>(use)(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace threads
