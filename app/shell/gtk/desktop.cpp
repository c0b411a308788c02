// The desktop application: one instance per session, the main window hidden until something
// asks for it, the setup hook once the application exists, then the event loop.
#include "app/shell/gtk/desktop.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/bundle.h"
#include "app/platform/gtk/gtk_shell.h"
#include "app/shell/app_context.h"
#include "app/shell/app_pages.h"
#include "app/shell/entry.h"
#include "app/shell/replace_prompt.h"
#include "app/shell/startup.h"
#include "app/signals/signals.h"
#include "app/uninstall/factory_uninstall_cleanup.h"
#include "common/build_constants.h"
#include "common/thread.h"

namespace quorl_host_lib {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The program's identity on the desktop is the product's, whatever its executable is called: the
// name screen readers announce (GTK gives them the program's name) and the window class the
// desktop entry names. Set before GTK opens the display, which takes the class from the name.
void set_identity(const std::string& product_name) {
  g_set_prgname(product_name.c_str());
  g_set_application_name(product_name.c_str());
}

// The pages' storage (setup progress, appearance) stays in the folders WebKit used when the
// program's name was its file name, so that a renamed copy, and every earlier start, finds it.
constexpr const char* kStorageFolder = "quorl-host-app";
std::filesystem::path storage_folder(const char* base) { return std::filesystem::path(base) / kStorageFolder; }

// The pages' background in a light and a dark theme, as their appearance script gives it for the
// theme colour: what a window shown before its page is drawn holds.
constexpr std::string_view kPageBackgroundLight = "#f8f5ee";
constexpr std::string_view kPageBackgroundDark = "#191c1a";

struct Desktop {
  app_context::Context context;
  std::unique_ptr<app_pages::AppPages> pages;
  std::unique_ptr<platform::shell::GtkShell> shell;
  std::optional<std::string> failure;  // why start-up failed
};

void on_startup(GApplication* application, gpointer data) {
  auto* desktop = static_cast<Desktop*>(data);
  // The application lives in the tray: no window is needed to keep it running.
  g_application_hold(application);
  desktop->pages = std::make_unique<app_pages::AppPages>(desktop->context);
  desktop->shell = std::make_unique<platform::shell::GtkShell>(
      GTK_APPLICATION(application), *desktop->pages,
      platform::shell::GtkShell::Options{.data_folder = storage_folder(g_get_user_data_dir()),
                                         .cache_folder = storage_folder(g_get_user_cache_dir()),
                                         .light_background = std::string(kPageBackgroundLight),
                                         .dark_background = std::string(kPageBackgroundDark)});
  install_services(*desktop->shell);
  desktop->shell->create_main_window();
  // The launch check leaves a complete setup to the tray: where no status area shows it (none
  // within a few seconds of the start, or one that drops it later), the shell shows the window.
  auto services = startup::Services::production();
  if (auto setup = startup::setup(*desktop->shell, services); !setup) {
    desktop->failure = setup.error();
    g_application_quit(application);
  }
}

// Every launch reaches the first instance here; a later one shows the window, and may be a new
// copy about to replace this one.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* desktop = static_cast<Desktop*>(data);
  if (!g_application_command_line_get_is_remote(command_line) || !desktop->shell) return 0;
  platform::shell::show_window(*desktop->shell);
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  replace_prompt::second_launch(*desktop->shell, args);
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
  // Before anything can create them: which shared home folders the host would be the first to make.
  factory_uninstall::record_home_folders_before_host();

  set_identity(app_context::Identity{}.product_name);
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
  // A later launch hands its arguments to the first instance, which judges by the first where the
  // new copy lies: the executable's full path, not the name it was typed as.
  const std::string exe = platform::bundle::executable_path().string();
  std::vector<char*> forwarded(argv, argv + argc);
  if (!exe.empty() && !forwarded.empty()) forwarded[0] = const_cast<char*>(exe.c_str());
  forwarded.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(application), argc, forwarded.data());
  signals::persist_if_dirty();
  if (desktop.failure) return start_failed("error while running quorl-host: " + *desktop.failure);
  if (status != 0)
    return start_failed("error while running quorl-host: the application ended with status " + std::to_string(status));
  return desktop.shell ? desktop.shell->exit_code() : quorl_host_app::kExitOk;
}

}  // namespace quorl_host_lib
