#include "helper/entry.h"

#include <unistd.h>

#include <string_view>

#include "common/env.h"
#include "helper/desktop_handlers.h"
#include "helper/file_drop.h"
#include "helper/live_cast.h"
#include "helper/platform/desktop.h"
#include "helper/serve.h"
#include "helper/state.h"
#include "helper/watch.h"

namespace helper {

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
  desktop.control.give_back();
  return 0;
}

}  // namespace helper
