#include "app/shell/entry.h"

#include <cstdio>
#include <cstring>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_signin.h"
#include "app/platform/page_events.h"
#include "app/runtime_pack_sync/runtime_pack_sync.h"
#include "app/shell/tasks.h"
#include "app/vm/lume_linux_image.h"
#include "common/env.h"
#include "common/files.h"

namespace quorl_host_app {

int main(int argc, const char* const* argv, const Modes& modes) {
  // Every folder of ours is made private from its first write; a data folder an earlier release
  // left open to other users is tightened before anything is written into it.
  if (const auto data = env::home_data_dir()) files::make_private(*data);
  // Byte for byte, first position only: "--cell-supervisor=…" or a later position is the desktop.
  if (argc >= 2 && std::strcmp(argv[1], "--cell-supervisor") == 0) {
    if (modes.install_panic_hook) modes.install_panic_hook(true);
    if (argc < 3) {
      std::fputs("--cell-supervisor requires an absolute config path\n", stderr);
      return kExitUsage;
    }
    if (auto ran = modes.cell_supervisor(argv[2]); !ran) {
      std::fprintf(stderr, "Customer Cell supervisor failed: %s\n", ran.error().c_str());
      return kExitSupervisorFailed;
    }
    return kExitOk;
  }
  return modes.desktop();
}

}  // namespace quorl_host_app

namespace quorl_host_lib {

void install_services(platform::shell::Shell& app) {
  // Every subsystem tells the pages through this one emitter.
  platform::page_events::set_emitter(app);
  // A peer's words as a message repeats them withhold the sign-in sessions the coordinator client
  // stored.
  coordinator::install_session_lookup();
  // Sign-in starts its follow-up syncs as tasks of the process. Its pass leaves the window alone:
  // sign-in shows it anyway.
  coordinator_commands::set_sign_in_follow_ups({
      .start_task = [](std::string name,
                       std::function<void()> body) { tasks::background().start(std::move(name), std::move(body)); },
      .sync_runtime_packs =
          [](platform::shell::Shell&) { return runtime_pack_sync::pass(runtime_pack_sync::Window::stays); },
      .sync_linux_environment = [](platform::shell::Shell&) { return lume_linux_image::sync_linux_environment(); },
  });
}

}  // namespace quorl_host_lib
