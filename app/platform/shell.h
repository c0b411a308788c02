#pragma once
// The desktop shell as the rest of the application sees it: windows, events to the pages, the
// URL opener, the tray and the end of the process. The GTK shell (app/platform/gtk) is the real
// one; what goes into its windows comes from a page host (app/platform/page_host.h), which the
// application implements with its pages (app/shell/app_pages.h). Tests record what is asked with
// platform::shell::RecordingShell (app/platform/fake), or drive the router through the headless
// shell built on it (app/shell/fake).
//
// A `Shell&` is what the rest of the program calls the application handle. Every member may be
// called from any thread: the GTK shell hands the work to its main loop.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace platform::shell {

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

// A picture for the tray: RGBA, 8 bits a channel, row-major from the top-left pixel.
struct TrayImage {
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
  // A template image may be tinted by the desktop to match its bar.
  bool is_template = false;
  bool operator==(const TrayImage&) const = default;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  TrayImage icon;
  std::vector<TrayItem> items;
  // Called on the main thread with the id of the item the owner picked.
  std::function<void(std::string_view item_id)> on_item;
};

// Hears, from any thread, that the opener started for an address ended with an error: its short
// error, as "Failed to open URL: …".
using OpenerFailed = std::function<void(std::string error)>;

// A question with two answers, in the information style.
struct MessageDialog {
  std::string title;
  std::string message;
  std::string accept_label;
  std::string decline_label;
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
  // The same, for a caller that waits on what the address leads to (the sign-in page): `failed`
  // hears an opener that started and then ended with an error. A shell whose opener cannot tell
  // only opens.
  virtual Status open_url_watched(std::string_view url, OpenerFailed failed) {
    (void)failed;
    return open_url(url);
  }

  // Builds the tray icon with its menu; the message is the tray's own error.
  virtual Status create_tray(const TraySpec& spec) = 0;
  // Whether a tray icon with this id exists.
  virtual bool has_tray(std::string_view id) = 0;
  // Changes the picture or the tooltip of the tray icon with this id; the message is the tray's
  // own error (also when there is no such icon).
  virtual Status set_tray_icon(std::string_view id, const TrayImage& image) = 0;
  virtual Status set_tray_tooltip(std::string_view id, std::string_view tooltip) = 0;

  // Shows a message dialog with two buttons, attached to the main window when it exists, and
  // returns at once. `answer` is called once when the dialog closes, on the dialog's own thread:
  // true for the accepting button, false for the other one or a dialog closed without a button.
  virtual void message_dialog(const MessageDialog& dialog, std::function<void(bool accepted)> answer) = 0;

  // Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;

  // Replaces the process with `executable`, given the arguments this process was started with.
  // Returns only when that failed, with the system's error.
  virtual Status restart(const std::filesystem::path& executable) = 0;
};

// Shows the main window and gives it the focus; nothing when there is none. Never fails.
void show_window(Shell& app);

// The address schemes the URL opener accepts.
bool opener_allows(std::string_view url);
// "Not allowed to open URL {}" for an address opener_allows refuses.
std::string opener_refusal(std::string_view url);

}  // namespace platform::shell
