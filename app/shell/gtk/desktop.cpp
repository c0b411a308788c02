// The desktop application: one instance per session, the main window hidden until something
// asks for it, the setup hook once the application exists, then the event loop.
#include "app/shell/gtk/desktop.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "app/shell/app_context.h"
#include "app/shell/entry.h"
#include "app/shell/gtk/gtk_shell.h"
#include "app/shell/startup.h"
#include "app/signals/signals.h"
#include "common/build_constants.h"
#include "common/thread.h"

namespace quorl_host_lib {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct Desktop {
  app_context::Context context;
  std::unique_ptr<shell::gtk::GtkShell> shell;
  std::optional<std::string> failure;  // why start-up failed
};

void on_startup(GApplication* application, gpointer data) {
  auto* desktop = static_cast<Desktop*>(data);
  // The application lives in the tray: no window is needed to keep it running.
  g_application_hold(application);
  desktop->shell = std::make_unique<shell::gtk::GtkShell>(GTK_APPLICATION(application), desktop->context,
                                                          shell::gtk::GtkShell::Options{});
  install_services(*desktop->shell);
  desktop->shell->create_main_window();
  if (auto setup = startup::setup(*desktop->shell, startup::Services::production()); !setup) {
    desktop->failure = setup.error();
    g_application_quit(application);
  }
}

// Every launch reaches the first instance here; a later one shows the window.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* desktop = static_cast<Desktop*>(data);
  if (!g_application_command_line_get_is_remote(command_line) || !desktop->shell) return 0;
  shell::show_window(*desktop->shell);
  // The replace prompt for a launch from an installer volume comes with that module.
  return 0;
}

// A start-up the program cannot get past: one line, the crash record, and the status of a crash.
int start_failed(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  signals::record_panic();
  return quorl_host_app::kExitStartFailed;
}

}  // namespace

int run(int argc, char** argv) {
  signals::install_panic_hook(false);
  // Noting which home folders existed before the host belongs to the factory uninstall, which this
  // build does not include.

  // Without a display there is no desktop: fail like any other start-up failure.
  if (!gtk_init_check(nullptr, nullptr)) return start_failed("error while running quorl-host: cannot open the display");

  // Never destroyed: background tasks and the hooks installed for other modules reach the shell
  // until the process exits, which it does as soon as this returns.
  Desktop& desktop = *new Desktop;
  bool built = false;
  std::string failure;
  const int created = threads::run_with_stack("app context", kContextStack, [&] {
    try {
      desktop.context = app_context::create();
      built = true;
    } catch (const std::exception& e) {
      failure = std::string("the generated application context panicked during creation: ") + e.what();
    }
  });
  if (created != 0) return start_failed("unable to create thread with 8MiB stack");
  if (!built) return start_failed(failure);

  GtkApplication* application =
      gtk_application_new(std::string(build_constants::kBundleId).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(application, "startup", G_CALLBACK(&on_startup), &desktop);
  g_signal_connect(application, "command-line", G_CALLBACK(&on_command_line), &desktop);
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  signals::persist_if_dirty();
  if (desktop.failure) return start_failed("error while running quorl-host: " + *desktop.failure);
  if (status != 0)
    return start_failed("error while running quorl-host: the application ended with status " + std::to_string(status));
  return desktop.shell ? desktop.shell->exit_code() : quorl_host_app::kExitOk;
}

}  // namespace quorl_host_lib
