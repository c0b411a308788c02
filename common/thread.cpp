/*
 * Equips threads with an alternate signal stack, names them, and runs a body on a thread with a
 * stack size of the caller's choosing. A thread-local owner holds each mapping made here, so it is
 * released at thread end without a call. run_with_stack installs that stack and the name before
 * the body starts.
 */
#include "common/thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace threads {
namespace {

// Room for the crash handler, which formats and writes its record on this stack.
constexpr std::size_t kAltStackBytes = 64 * 1024;

struct AltStack {
  void* memory = nullptr;
  std::size_t size = 0;
  // Disables the stack before unmapping it, so that no signal handler is started on memory that is
  // gone.
  ~AltStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory, size);
  }
};

thread_local AltStack t_alt_stack;

}  // namespace

void ensure_alt_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  const long minimum = ::sysconf(_SC_SIGSTKSZ);
  // sysconf may answer -1; then the 64 KiB stand. A minimum of 100000 would win over 65536.
  const std::size_t size = std::max<std::size_t>(kAltStackBytes, minimum > 0 ? static_cast<std::size_t>(minimum) : 0);
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t spare{};
  spare.ss_sp = memory;
  spare.ss_size = size;
  if (::sigaltstack(&spare, nullptr) != 0) {
    ::munmap(memory, size);
    return;
  }
  t_alt_stack.memory = memory;
  t_alt_stack.size = size;
}

void set_name(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

int run_with_stack(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  // Lives on the caller's stack and is passed by pointer: the join below keeps it valid until the
  // thread has ended.
  struct Start {
    std::string name;
    std::function<void()> body;
  } start{std::move(name), std::move(body)};
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr); e != 0) return e;
  int e = ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (e == 0) {
    e = ::pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          auto* s = static_cast<Start*>(arg);
          ensure_alt_stack();
          if (!s->name.empty()) set_name(s->name);
          s->body();
          return nullptr;
        },
        &start);
  }
  ::pthread_attr_destroy(&attr);
  if (e != 0) return e;
  ::pthread_join(thread, nullptr);
  return 0;
}

}  // namespace threads
