#include "app/shell/runtime_packs.h"

#include "app/cell/cell_runtime.h"
#include "app/host_service/company_computer.h"
#include "app/host_status/host_status_sources.h"
#include "app/runtimes/exo_runtime.h"
#include "app/runtimes/training_runtime.h"

namespace runtime_packs {
namespace {

class ShellEvents final : public runtime_pack_sync::Events {
 public:
  ShellEvents(platform::shell::Shell& app, bool brings_window) : app_(app), brings_window_(brings_window) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override { app_.emit(event, payload); }
  void show_main_window() override {
    if (brings_window_) platform::shell::show_window(app_);
  }

 private:
  platform::shell::Shell& app_;
  bool brings_window_;
};

}  // namespace

std::shared_ptr<runtime_pack_sync::Events> events_of(platform::shell::Shell& app) {
  return std::make_shared<ShellEvents>(app, true);
}

Result<std::string> sync(platform::shell::Shell& app) {
  // The packs never install on this platform, so this pass fails at every start of a computer
  // that holds host state: it must not open the window each time. The failure still reaches the
  // pages (the dashboard's runtime card with its retry), and sign-in shows the window anyway.
  ShellEvents quiet(app, false);
  return sync_runtime_packs(quiet);
}
Result<std::string> retry(platform::shell::Shell& app) { return retry_runtime_packs(*events_of(app)); }
Result<std::string> install_cell(platform::shell::Shell& app) { return install_cell_runtime_pack(*events_of(app)); }

void install_services(platform::shell::Shell& app) {
  company_computer::set_runtime_pack_sync(runtime_pack_sync::pass_with(events_of(app)));
  runtime_pack_sync::set_cell_runtime({cell_runtime::current_status, cell_runtime::sync_runtime});
  using host_status::Runtime;
  host_status::set_runtime_source(Runtime::cell,
                                  [] { return nlohmann::ordered_json(to_json(cell_runtime::current_status())); });
  host_status::set_runtime_source(Runtime::exo,
                                  [] { return nlohmann::ordered_json(to_json(exo_runtime::current_status())); });
  host_status::set_runtime_source(Runtime::training,
                                  [] { return nlohmann::ordered_json(to_json(training_runtime::current_status())); });
}

}  // namespace runtime_packs
