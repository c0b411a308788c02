#include "helper/entry.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/env.h"
#include "common/thread.h"
#include "helper/desktop_handlers.h"
#include "helper/file_drop.h"
#include "helper/live_cast.h"
#include "helper/platform/desktop.h"
#include "helper/serve.h"
#include "helper/state.h"
#include "helper/watch.h"

namespace helper {
namespace {

// How long the end waits for the desktop to take back what the helper borrowed.
constexpr std::chrono::milliseconds kGiveBackLimit{500};

// Gives back what the desktop's control kept across requests, on a thread of its own: an X server
// that stopped answering would hold the call, and with it the exit, for as long as it is stopped.
// Late, the call is left behind and the process ends without it.
void give_back_within(platform::ControlEvents& control, std::chrono::milliseconds limit) {
  if (!control.borrows()) return;
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto state = std::make_shared<Done>();
  std::thread worker = threads::spawn("give-back", [&control, state] {
    control.give_back();
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->changed.notify_all();
  });
  std::unique_lock lock(state->mutex);
  if (state->changed.wait_for(lock, limit, [&] { return state->done; })) {
    lock.unlock();
    worker.join();
  } else {
    worker.detach();  // the control belongs to the process-wide desktop, which outlives it
  }
}

}  // namespace

int helper_main(int argc, char** argv) {
  start_up(StartupOptions{.cancel_fd = control_cancel_fd(env::var("VANTOR_CONTROL_CANCEL_FD"))});
  if (argc >= 2 && std::string_view(argv[1]) == "--file-drop") {
    return run_file_drop_child(std::vector<std::string>(argv + 2, argv + argc));
  }
  auto& desktop = platform::system_desktop();
  auto& watch_desktop = platform::system_watch_desktop();
  serve(STDIN_FILENO,
        file_drop_handlers(desktop, watch_desktop,
                           watch_handlers(desktop, watch_desktop, cast_handlers(desktop, desktop_handlers(desktop)))));
  give_back_within(desktop.control, kGiveBackLimit);
  return 0;
}

}  // namespace helper
