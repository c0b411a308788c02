#include "app/vm/vm_tasks.h"

#include <system_error>
#include <thread>

#include "common/thread.h"

namespace vm_tasks {

std::string abnormal_end(std::string_view prefix, const std::exception& e) { return std::string(prefix) + e.what(); }

void run_on_thread(const std::string& name, const std::function<void()>& body) {
  std::thread task;
  try {
    task = threads::spawn(name, [&body] { body(); });
  } catch (const std::system_error&) {
    // No thread to be had: the work runs here, which changes nothing but the thread's name.
    body();
    return;
  }
  task.join();
}

}  // namespace vm_tasks
