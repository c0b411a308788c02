/*
 * Describes the tray icon and hands the description to the shell, which creates it. The item
 * handler maps menu ids to actions and ignores an id it does not know.
 */
#include "app/shell/tray.h"

#include "app/platform/page_events.h"
#include "app/shell/activity.h"

namespace tray {

platform::shell::TraySpec spec(platform::shell::Shell& app) {
  platform::shell::TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Vantor Host";
  const auto unknown = activity::frame(activity::Status::unknown(), false, false);
  spec.icon = activity::tray_image(unknown.state, unknown.notices);
  spec.items = activity::menu();
  // Holds app by reference, so the shell must outlive the handler.
  spec.on_item = [&app](std::string_view id) {
    if (id == "open") {
      platform::shell::show_window(app);
    } else if (id == "check_update") {
      platform::shell::show_window(app);
      app.emit(platform::page_events::kTrayCheckUpdate, nullptr);
    } else if (id == "quit") {
      app.exit(0);
    }
  };
  return spec;
}

Status build_tray(platform::shell::Shell& app) { return app.create_tray(spec(app)); }

}  // namespace tray
