#pragma once
// The desktop shell as the rest of the application sees it: windows, events to the pages, the
// URL opener, the tray and the end of the process. The GTK shell (app/shell/gtk) is the real one;
// tests and the command-invocation tool use the headless recording shell (app/shell/fake).
//
// A `Shell&` is what the rest of the program calls the application handle. Every member may be
// called from any thread: the GTK shell hands the work to its main loop.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace shell {

// The two windows of the application. The first exists from start-up on, hidden; the second is
// created on demand.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kApprenticeWindow = "apprentice";

// The page of each window, as a path below the application's own origin.
inline constexpr std::string_view kMainPage = "/index.html";
inline constexpr std::string_view kApprenticePage = "/index.html?apprentice=1";

// Pages are served from this scheme and host; nothing else may call the back end.
inline constexpr std::string_view kScheme = "vantor";
inline constexpr std::string_view kOrigin = "vantor://app";

// The full address of a page of the application ("/index.html" → "vantor://app/index.html").
std::string page_url(std::string_view page);
// Whether `url` is a page of the application's own origin.
bool is_own_page(std::string_view url);

struct TrayItem {
  std::string id;
  std::string text;
  std::string accelerator;  // empty: none
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> items;
  // Called on the main thread with the id of the item the owner picked.
  std::function<void(std::string_view item_id)> on_item;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs `work` on the main thread, after the current event; returns at once.
  virtual void run_on_main(std::function<void()> work) = 0;

  // Shows the window with this label and gives it the focus; nothing when there is none.
  virtual void show_window(std::string_view label) = 0;
  // Hides the window with this label; nothing when there is none.
  virtual void hide_window(std::string_view label) = 0;
  // Shows the window with this label, creating it with `page` (a path of the application's own
  // origin) when it does not exist yet.
  virtual void open_window(std::string_view label, std::string_view page) = 0;

  // Sends the event with its payload to every page of every window. Failures are dropped.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Asks the system to open the URL with its default handler and returns without waiting for it.
  // Only mailto:, tel:, http: and https: addresses are opened.
  virtual Status open_url(std::string_view url) = 0;

  // Builds the tray icon with its menu; the message is the tray's own error.
  virtual Status create_tray(const TraySpec& spec) = 0;

  // Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;
};

// Shows the main window and gives it the focus; nothing when there is none. Never fails.
void show_window(Shell& app);

// Sends "setup://log" {"step", "line"} to every page. Never fails.
void emit_setup_log(Shell& app, std::string_view step, std::string_view line);

// The address schemes the URL opener accepts.
bool opener_allows(std::string_view url);
// "Not allowed to open URL {}" for an address opener_allows refuses.
std::string opener_refusal(std::string_view url);

}  // namespace shell
