#pragma once
// The runtime-pack sync's view of the application, and the sync's places in it: the start-up
// task, commands retry_runtime_packs and install_cell_runtime_pack, and the pass company setup
// starts.
#include <memory>
#include <string>
#include <string_view>

#include "app/platform/shell.h"
#include "app/runtimes/runtime_pack_sync.h"
#include "common/result.h"

namespace runtime_packs {

// Events to every window of `app`, the main window shown; `app` must outlive it.
std::shared_ptr<runtime_pack_sync::Events> events_of(platform::shell::Shell& app);

// One pass, as the start-up task and sign-in run it: it tells the pages but never brings the
// window forward. Where the packs are not installable (runtime_pack_sync::installable) it runs
// nothing and answers runtime_pack_sync::kNotInstallable; the owner's retry then fails with it.
Result<std::string> sync(platform::shell::Shell& app);
Result<std::string> retry(platform::shell::Shell& app);
Result<std::string> install_cell(platform::shell::Shell& app);

// Company setup's pass and the Cell runtime the sync installs.
void install_services(platform::shell::Shell& app);

}  // namespace runtime_packs
