#include "app/shell/runtime_packs.h"

#include "app/cell/cell_runtime.h"
#include "app/host_service/company_computer.h"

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
  if (!runtime_pack_sync::installable()) return std::string(runtime_pack_sync::kNotInstallable);
  // A failed pass tells the pages but never brings the window forward: it would do so at every
  // start while a pack keeps failing. Sign-in shows the window anyway.
  ShellEvents quiet(app, false);
  return sync_runtime_packs(quiet);
}

Result<std::string> retry(platform::shell::Shell& app) {
  // The owner asked for the packs: say why there are none rather than report them ready.
  if (!runtime_pack_sync::installable()) return fail(std::string(runtime_pack_sync::kNotInstallable));
  return retry_runtime_packs(*events_of(app));
}

Result<std::string> install_cell(platform::shell::Shell& app) { return install_cell_runtime_pack(*events_of(app)); }

void install_services(platform::shell::Shell& app) {
  company_computer::set_runtime_pack_sync(
      [pass = runtime_pack_sync::pass_with(events_of(app))]() -> Result<std::string> {
        if (!runtime_pack_sync::installable()) return std::string(runtime_pack_sync::kNotInstallable);
        return pass();
      });
  runtime_pack_sync::set_cell_runtime({cell_runtime::current_status, cell_runtime::sync_runtime});
}

}  // namespace runtime_packs
