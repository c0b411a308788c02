#pragma once
// The runtime-pack sync's view of the application, and the sync's places in it: the start-up
// task, commands retry_runtime_packs and install_cell_runtime_pack, the pass company setup starts,
// and the runtime summaries the host status shows.
#include <memory>
#include <string>
#include <string_view>

#include "app/platform/shell.h"
#include "app/runtimes/runtime_pack_sync.h"
#include "common/result.h"

namespace runtime_packs {

// Whether the inference and training packs can be installed here: every installed runtime must
// pass the code-signing tool's check, so without that tool none ever can.
bool installable();
// What the pass answers where they cannot, without downloading anything.
inline constexpr std::string_view kNotInstallable =
    "local compute runtimes are not installed: this computer cannot check their code signatures";

// Events to every window of `app`, the main window shown; `app` must outlive it.
std::shared_ptr<runtime_pack_sync::Events> events_of(platform::shell::Shell& app);

// One pass, as the start-up task and sign-in run it: it tells the pages but never brings the
// window forward. Where the packs are not installable it runs nothing and answers kNotInstallable;
// the owner's retry then fails with it.
Result<std::string> sync(platform::shell::Shell& app);
Result<std::string> retry(platform::shell::Shell& app);
Result<std::string> install_cell(platform::shell::Shell& app);

// Company setup's pass and the host status's runtime summaries (the inference and training
// runtimes read "not_installed" where they are not installable).
void install_services(platform::shell::Shell& app);

}  // namespace runtime_packs
