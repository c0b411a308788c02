#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the application's windows, the "vantor" scheme that
// serves the page host's files with their policy, the message channel of the pages, the tray and
// the native dialogs. GTK and WebKit are touched on the main thread only; calls from other threads
// are handed to the main loop.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/platform/page_host.h"
#include "app/platform/shell.h"

namespace platform::shell {

class GtkShell final : public Shell {
 public:
  struct Options {
    // Keeps no web data on disk (tests); the application keeps the pages' local storage.
    bool ephemeral = false;
    // Where the pages' storage and WebKit's caches live when they are kept; empty: WebKit's
    // default, which follows the program's name.
    std::filesystem::path data_folder;
    std::filesystem::path cache_folder;
    // The colours the pages paint under everything in a light and a dark desktop theme (CSS
    // colours): a window that must show before its page has said its colour shows the one of the
    // desktop's theme rather than the toolkit's. Empty: the toolkit's.
    std::string light_background;
    std::string dark_background;
  };

  // A window that is asked to show waits for its page's first screen: until the page has loaded,
  // answered what it asked at start, left its document alone for kPageSettled and painted it
  // (offscreen, so that the window maps with the screen already painted), and a later look finds
  // the document untouched for kPageSettled more. A page that has painted a screen but is still
  // changing kSettleLimit after it loaded (or after the request, whichever is later) shows that
  // screen as it is. A page that has painted nothing is waited for as long as it gets on (loads,
  // changes its document, sends a message or is answered one), however slowly on a starved
  // machine: only one that shows no progress for kLoadLimit is stuck, and its window shows in the
  // page's colour alone; its page moves in once drawn, or kBlankLimit later as it is. Until
  // kWorkLimit after the request, WebKit's processes at work while the page answers no look
  // (kWorkShown of processor time in a kWorkSample) count as progress too: a starved one starts,
  // parses and runs the page for seconds with no other sign, while one that spins for good still
  // shows.
  static constexpr std::chrono::milliseconds kPageSettled{200};
  static constexpr std::chrono::seconds kSettleLimit{3};
  static constexpr std::chrono::seconds kLoadLimit{10};
  static constexpr std::chrono::seconds kBlankLimit{10};
  static constexpr std::chrono::seconds kWorkLimit{60};
  static constexpr std::chrono::milliseconds kWorkSample{500};
  static constexpr std::chrono::milliseconds kWorkShown{10};
  // WebKit lets go of what it painted for a view hidden a while: a window hidden this long is
  // painted offscreen again before it shows, with the same wait as its first show.
  static constexpr std::chrono::seconds kKeptPainted{1};
  // A page whose process ends on its own (a crash, the system out of memory) is loaded again in a
  // new process, with the same wait for its screen as a first show, the window holding the page's
  // colour meanwhile; its kPageEndsShown-th end within kPageEndsWithin shows a screen that says
  // so and offers to try again instead.
  static constexpr int kPageEndsShown = 3;
  static constexpr std::chrono::seconds kPageEndsWithin{60};
  // A status area that drops the tray icon (a panel that restarts) or has not taken it yet (a
  // panel that starts after the program) gets this long before the main window shows in its
  // place, without taking the focus from the owner's other program.
  static constexpr std::chrono::seconds kTrayGrace{5};

  // Main thread, after GTK is initialised. `application` may be null (tests): windows then
  // belong to no application. `pages` outlives the shell.
  GtkShell(GtkApplication* application, page_host::PageHost& pages, Options options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Creates the main window, hidden, loading the application's main page.
  void create_main_window();

  void run_on_main(std::function<void()> work) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void open_window(std::string_view label, std::string_view page) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  Status open_url(std::string_view url) override;
  Status open_url_watched(std::string_view url, OpenerFailed failed) override;
  Status create_tray(const TraySpec& spec) override;
  bool has_tray(std::string_view id) override;
  Status set_tray_icon(std::string_view id, const TrayImage& image) override;
  Status set_tray_tooltip(std::string_view id, std::string_view tooltip) override;
  void message_dialog(const MessageDialog& dialog, std::function<void(bool accepted)> answer) override;
  void exit(int code) override;
  Status restart(const std::filesystem::path& executable) override;

  // The status exit() asked for; 0 until then.
  int exit_code() const { return exit_code_; }
  bool exit_requested() const { return exit_requested_; }
  // Main thread; null when there is no such window.
  GtkWidget* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;
  // The tray's menu; null before create_tray.
  GtkWidget* tray_menu() const;
  // The status area's view of the tray icon: its indicator; null before create_tray.
  AppIndicator* tray_indicator() const;
  // Whether a status area shows the tray icon: a StatusNotifier watcher took it while a host (the
  // panel that draws it) is registered with the watcher, or an XEmbed tray took its fallback icon.
  // Without one, closing the main window quits; with none for kTrayGrace after the tray was
  // built, or after the status area dropped the icon, a hidden main window shows. Any thread.
  bool tray_shown() const { return tray_shown_; }
  // Whether the window's page has drawn its first screen (or the shell stopped waiting for it).
  bool page_drawn(std::string_view label) const;

 private:
  struct Window;
  struct Tray;

  // Main thread: reads again whether the status area shows the tray icon.
  void refresh_tray_shown();
  // Main thread: the status area had kTrayGrace to show the tray icon and does not.
  void tray_grace_over();
  // Follows whether a host is registered with the StatusNotifier watcher.
  static void watch_hosts(Tray& tray);

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Runs `work` now when on the main thread, else hands it to the main loop.
  void on_main(std::function<void()> work);
  Window& make_window(std::string_view label, std::string_view page, bool visible);
  void handle_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);
  // Shows the window now when its page has drawn, else once it has (or the wait gives up). Without
  // `focus` (nobody asked for it) it shows without taking the keyboard focus, unless a show that
  // takes it is still waiting.
  void present_when_drawn(Window& window, bool focus = true);
  // Shows the window; a drawn page first moves into it.
  static void present(Window& window);
  // The window's page process ended on its own: the page loads again in a new one, or, when it
  // keeps ending, the window says so.
  static void on_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer window);
  // Loads the window's page again in a new process, its view offscreen until it has drawn and
  // the window in the page's colour meanwhile.
  void load_again(Window& window);
  // Shows, in place of the page, that its process keeps ending, with a way to try again.
  void show_page_failure(Window& window);
  // The colour under the page: the view's, and the window's own under the view, so that no moment
  // before the page paints shows the toolkit's.
  static void set_background(Window& window, const GdkRGBA& colour);
  // Moves the view from its offscreen window into its own; nothing once it has.
  static void move_in(Window& window);
  // Moves the view into `into`: its window or an offscreen one.
  static void move_view(Window& window, GtkWidget* into);
  // Puts the page of a hidden window offscreen again, to be painted there before the window shows.
  // An offscreen window of the window's size that the view moves into, to draw unseen.
  static void make_stage(Window& window);
  static void stage_again(Window& window);
  static void on_destroy(GtkWidget* widget, gpointer window);
  // The pages' colour in the desktop's light or dark theme, when the options name it.
  std::optional<GdkRGBA> desktop_background() const;
  // One look at whether the page has settled; runs from a timer until it has.
  static gboolean check_drawn(gpointer window);
  static void mark_drawn(Window& window);
  // Closes a window as its close button does: hides it, or quits when nothing else would show
  // the application again.
  void close_window(Window& window);
  static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer window);

  static void serve_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer window);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer window);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer window);

  GtkApplication* application_;
  page_host::PageHost& pages_;
  Options options_;
  std::thread::id main_thread_;
  WebKitWebContext* web_context_ = nullptr;
  GdkPixbuf* icon_ = nullptr;  // the windows' picture; null: none
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  // Windows another program destroyed, kept for the answers their pages are still owed.
  std::vector<std::unique_ptr<Window>> gone_;
  std::unique_ptr<Tray> tray_;
  // The tray's id once it exists, for the threads that change its picture.
  mutable std::mutex tray_mutex_;
  std::optional<std::string> tray_id_;
  std::atomic<bool> tray_shown_{false};
  guint tray_grace_ = 0;  // the wait for a status area to show the tray icon
  int exit_code_ = 0;
  bool exit_requested_ = false;
  void* survive_ = nullptr;  // the watch for windows another program destroys
};

}  // namespace platform::shell
