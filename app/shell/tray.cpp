#include "app/shell/tray.h"

namespace tray {

shell::TraySpec spec(shell::Shell& app) {
  shell::TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Vantor Host";
  spec.items = {
      {"open", "Open Vantor Host\u2026", ""},
      {"check_update", "Check for Updates\u2026", ""},
      {"quit", "Quit Vantor Host", "CmdOrCtrl+Q"},
  };
  spec.on_item = [&app](std::string_view id) {
    if (id == "open") {
      shell::show_window(app);
    } else if (id == "check_update") {
      shell::show_window(app);
      app.emit("tray://check-update", nullptr);
    } else if (id == "quit") {
      app.exit(0);
    }
  };
  return spec;
}

Status build_tray(shell::Shell& app) { return app.create_tray(spec(app)); }

}  // namespace tray
