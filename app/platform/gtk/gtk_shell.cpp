#include "app/platform/gtk/gtk_shell.h"

#include <libsoup/soup.h>
#include <unistd.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "app/platform/gtk/gtk_shell_x11.h"
#include "app/platform/url_opener.h"
#include "common/build_constants.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/process.h"

namespace platform::shell {

struct GtkShell::Window {
  GtkShell* shell = nullptr;
  std::string label;
  std::string page;  // the page it shows, below the application's origin
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  // Until the window first shows its page, the view lives in this offscreen window, where WebKit
  // lays out and paints it as on screen: the window then maps with the page already painted. Null
  // once the view has moved into the window.
  GtkWidget* stage = nullptr;
  // The colour the page paints under everything, once known: the window's own background, so
  // that any moment before the page is drawn on screen shows that colour and nothing else.
  std::optional<GdkRGBA> background;
  GtkCssProvider* colour = nullptr;  // that background, as the window's style; null until known
  // When the page's process ended on its own, within the last kPageEndsWithin; and the screen
  // that says it keeps ending, while it shows in place of the page.
  std::vector<std::chrono::steady_clock::time_point> page_ends;
  GtkWidget* failure = nullptr;
  // The page loads since the window was made: messages of a page whose process ended are not
  // waited for by the next one.
  unsigned generation = 0;
  // Whether the show that waits for the page takes the keyboard focus (the owner asked for it).
  bool take_focus = true;

  // The wait for the page's first screen (present_when_drawn).
  bool loaded = false;
  bool drawn = false;
  bool present_asked = false;
  // The window showed without its page when the wait ran out (since `blank_at`).
  bool blank = false;
  // The page was seen changing (its document, or a message it waits for) at the last look: only
  // then does the wait stop at kSettleLimit, showing the page as it is painted by then. A page
  // that went quiet and is slow to paint (a starved machine) is waited for.
  bool changing = false;
  // A look found the page's screen painted (text in its body, a frame drawn since its last
  // change), settled or not: past kSettleLimit the window shows that screen as it is, never a
  // blank one.
  bool painted = false;
  // The last sign that the page is getting on (loading, changing its document, sending or being
  // answered a message): a page that has painted nothing kLoadLimit after it is stuck, not
  // starved, and the window shows in the page's colour alone.
  std::chrono::steady_clock::time_point progress_at;
  double changed_ms = -1;  // when the page last changed its document, by its clock, at the last look
  // Another program destroyed the window (its view with it): it shows nothing any more.
  bool gone = false;
  bool probing = false;     // a look into the page is under way
  bool look_again = false;  // the next look counts only frames painted from then on
  // How long the document had been quiet at the first look that found the page settled.
  std::optional<double> settled_quiet_ms;
  int unanswered = 0;  // messages of the page still waiting for their answer
  std::chrono::steady_clock::time_point loaded_at, asked_at, last_answer, blank_at, hidden_at;
  // WebKit's processes' processor time at the last sample, and when that was; when a look last
  // came back (the looks' own frames cost the page's process some time too).
  std::chrono::nanoseconds work{0};
  std::chrono::steady_clock::time_point work_at, looked_at;
  guint check_source = 0;
  GCancellable* probes = nullptr;  // cancelled with the window
};

struct GtkShell::Tray {
  TraySpec spec;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  bool connected = false;  // a StatusNotifier watcher took the item
  // The watcher, as seen from here: whether a host (the panel that draws the items) is
  // registered with it. A watcher without one shows nothing.
  GDBusProxy* watcher = nullptr;
  bool host = false;
  GCancellable* cancel = nullptr;  // the calls about the watcher, cancelled with the tray
  // Whether an XEmbed tray owns the tray selection; the selection, watched for its owner's changes.
  bool manager = false;
  GtkClipboard* selection = nullptr;
  // Tells the shell that the status area took or dropped the icon.
  std::function<void()> changed;
};

namespace {

// How long the children get to end by themselves before an in-place restart kills them.
constexpr std::chrono::seconds kChildrenGrace{2};

// The application's picture for the window manager (_NET_WM_ICON), decoded from its encoded
// bytes; null when they do not decode.
GdkPixbuf* decode_icon(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* decoded = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    decoded = gdk_pixbuf_loader_get_pixbuf(loader);
    if (decoded != nullptr) g_object_ref(decoded);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return decoded;
}

// A page's promise, answered once from the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread only.
  void send(const std::string& text) {
    if (reply_ == nullptr) return;
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
    reply_ = nullptr;
    context_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// What a page's message dialog answers: the label of the button pressed. Answered once.
struct DialogAnswer {
  std::vector<std::string> buttons;
  std::function<void(std::string label)> answered;
};

void on_dialog_response(GtkDialog* box, gint response, gpointer data) {
  auto* answer = static_cast<DialogAnswer*>(data);
  const bool pressed = response >= 0 && static_cast<std::size_t>(response) < answer->buttons.size();
  // Closed without a button: the last one (Cancel, No, or the only one) is the answer.
  if (answer->answered)
    std::exchange(answer->answered,
                  nullptr)(pressed ? answer->buttons[static_cast<std::size_t>(response)] : answer->buttons.back());
  gtk_widget_destroy(GTK_WIDGET(box));
}

// A dialog that goes unanswered (another program destroyed its window) was closed without a
// button, as the window manager's close is.
void on_dialog_destroy(GtkWidget*, gpointer data) {
  auto* answer = static_cast<DialogAnswer*>(data);
  if (answer->answered) std::exchange(answer->answered, nullptr)(answer->buttons.back());
}

void delete_dialog_answer(gpointer data, GClosure*) { delete static_cast<DialogAnswer*>(data); }

// GLib hands work to the main loop under locks of its own that the thread sanitizer cannot see
// (futexes, from a library it does not watch): the handover is told to it, or the work's data,
// written on one thread and used on the main one, would look raced.
void handing_over([[maybe_unused]] void* work) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(work);
#endif
}

void taking_over([[maybe_unused]] void* work) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(work);
#endif
}

gboolean run_work(gpointer data) {
  taking_over(data);
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_work(gpointer data) {
  taking_over(data);
  delete static_cast<std::function<void()>*>(data);
}

GtkMessageType message_type(page_host::Dialog::Kind kind) {
  switch (kind) {
    case page_host::Dialog::Kind::Warning: return GTK_MESSAGE_WARNING;
    case page_host::Dialog::Kind::Error: return GTK_MESSAGE_ERROR;
    case page_host::Dialog::Kind::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

// The status area reads the tray's pictures as PNG files by icon name, from a folder of the
// user's own, and keeps what it loaded under that name: each distinct picture gets a name of its
// own, taken from its bytes.
std::filesystem::path tray_icon_folder() { return std::filesystem::path(g_get_user_runtime_dir()) / "quorl-host-app"; }

std::string tray_icon_name(const TrayImage& image) {
  const std::string_view bytes(reinterpret_cast<const char*>(image.rgba.data()), image.rgba.size());
  return fmt::format("vantor-host-{:016x}", std::hash<std::string_view>{}(bytes));
}

// Writes the picture as "{name}.png" in the tray's folder and answers the name.
Result<std::string> write_tray_icon(const TrayImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return fail("the tray picture's size does not match its pixels");
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                               image.height, image.width * 4, nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string message = error != nullptr ? error->message : "the tray picture could not be encoded";
    if (error != nullptr) g_error_free(error);
    return fail(message);
  }
  const std::string bytes(png, size);
  g_free(png);
  const std::string name = tray_icon_name(image);
  if (auto written = files::write_atomic(tray_icon_folder() / (name + ".png"), bytes, {.sync = false}); !written)
    return fail(fmt::format("write tray icon {}: {}", name, files::error_text(written.error().error)));
  return name;
}

// The arguments this process was started with, as the system keeps them.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  auto text = files::read_file("/proc/self/cmdline");
  if (!text) return args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

// What a message dialog of the application does with its answer.
struct QuestionAnswer {
  std::function<void(bool)> answer;
};

void on_question_response(GtkDialog* box, gint response, gpointer data) {
  auto* question = static_cast<QuestionAnswer*>(data);
  // Called once: the dialog goes right after.
  if (question->answer) std::exchange(question->answer, nullptr)(response == GTK_RESPONSE_ACCEPT);
  gtk_widget_destroy(GTK_WIDGET(box));
}

// A question that goes unanswered (another program destroyed its window) is declined.
void on_question_destroy(GtkWidget*, gpointer data) {
  auto* question = static_cast<QuestionAnswer*>(data);
  if (question->answer) std::exchange(question->answer, nullptr)(false);
}

void delete_question_answer(gpointer data, GClosure*) { delete static_cast<QuestionAnswer*>(data); }

// The pages' documents are watched from a script world of the shell's own, which the pages cannot
// see or change: it tells how long the document has been left alone since it had something in it,
// whether a frame has been painted since then (two animation frames have begun after the change,
// so the first of them is done), how long since the document last changed at all (and when, by the
// page's own clock), whether a frame
// has been painted since the body first had text (a screen, settled or not), and the colour the
// page paints under everything (its theme colour, or its body's background). Frames are asked for
// only while the shell looks; a look `again` counts only frames from then on.
constexpr const char* kShellWorld = "vantor-shell";
constexpr const char* kWatchScript = R"JS((() => {
  let last = performance.now();
  let framed = -1;
  let texted = -1;
  new MutationObserver(() => { last = performance.now(); })
      .observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  const painted = (colour) => colour && colour !== 'transparent' && colour !== 'rgba(0, 0, 0, 0)' ? colour : '';
  globalThis.vantorLook = (again) => {
    if (again) framed = texted = -1;
    requestAnimationFrame(() => requestAnimationFrame(() => { framed = performance.now(); }));
    const text = document.readyState === 'complete' && document.body && document.body.textContent.trim() !== '';
    if (text && texted < 0) texted = performance.now();
    const ready = text && framed > last;
    const meta = document.querySelector('meta[name="theme-color"]');
    const background = (meta && meta.content) ||
        (document.body && painted(getComputedStyle(document.body).backgroundColor)) ||
        painted(getComputedStyle(document.documentElement).backgroundColor);
    return { quiet: ready ? performance.now() - last : -1, since: performance.now() - last, changed: last,
             shown: text && texted >= 0 && framed > texted, background };
  };
})();)JS";
// How often the shell looks, until the first screen is there.
constexpr guint kCheckEveryMs = 50;

// What a look into the page found: how long its document has been quiet (negative: not there
// yet, or not painted since its last change), how long since it last changed at all and when (by
// the page's clock), whether a screen of it has been painted, and the colour under everything,
// when it has one.
struct Look {
  double quiet_ms = -1;
  double since_change_ms = 0;
  double changed_ms = 0;
  bool shown = false;
  std::optional<GdkRGBA> background;
};

Look read_look(JSCValue* value) {
  Look look;
  if (!jsc_value_is_object(value)) return look;
  JSCValue* quiet = jsc_value_object_get_property(value, "quiet");
  if (jsc_value_is_number(quiet)) look.quiet_ms = jsc_value_to_double(quiet);
  g_object_unref(quiet);
  JSCValue* since = jsc_value_object_get_property(value, "since");
  if (jsc_value_is_number(since)) look.since_change_ms = jsc_value_to_double(since);
  g_object_unref(since);
  JSCValue* changed = jsc_value_object_get_property(value, "changed");
  if (jsc_value_is_number(changed)) look.changed_ms = jsc_value_to_double(changed);
  g_object_unref(changed);
  JSCValue* shown = jsc_value_object_get_property(value, "shown");
  look.shown = jsc_value_is_boolean(shown) && jsc_value_to_boolean(shown);
  g_object_unref(shown);
  JSCValue* background = jsc_value_object_get_property(value, "background");
  if (jsc_value_is_string(background)) {
    gchar* text = jsc_value_to_string(background);
    GdkRGBA colour{};
    if (text != nullptr && *text != '\0' && gdk_rgba_parse(&colour, text)) look.background = colour;
    g_free(text);
  }
  g_object_unref(background);
  return look;
}

std::chrono::steady_clock::time_point now() { return clocks::current().steady_now(); }

// Before the page says its colour, the view lets the window's own background through, which
// follows the desktop's light or dark theme: no white flash in a dark one.
void on_theme_color(WebKitWebView* view, GParamSpec*, gpointer) {
  GdkRGBA colour{};
  if (webkit_web_view_get_theme_color(view, &colour)) webkit_web_view_set_background_color(view, &colour);
}

// An indicator whose fallback, when no StatusNotifier watcher is there, is a status icon of our
// own for an XEmbed tray: the shell keeps it to tell whether a tray took it. The library's own
// fallback hides and shows its icon again before any tray has embedded it, which GDK answers on
// every start with a critical warning about toplevel update freezes; this one is shown once.
struct FallbackIndicator {
  AppIndicator parent;
};
struct FallbackIndicatorClass {
  AppIndicatorClass parent_class;
};
constexpr const char* kStatusIconKey = "vh-status-icon";
// What the indicator tells when the status area takes or drops it: the shell's tray record's
// `changed`; absent while the indicator is being built.
constexpr const char* kChangedKey = "vh-changed";

void tray_changed(AppIndicator* indicator);

G_DEFINE_TYPE(FallbackIndicator, fallback_indicator, APP_INDICATOR_TYPE)

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// The indicator's picture, a PNG file by icon name in its theme folder (see write_tray_icon).
void show_picture(AppIndicator* indicator, GtkStatusIcon* icon) {
  const char* folder = app_indicator_get_icon_theme_path(indicator);
  const char* name = app_indicator_get_icon(indicator);
  if (folder == nullptr || name == nullptr) return;
  const auto file = std::filesystem::path(folder) / (std::string(name) + ".png");
  gtk_status_icon_set_from_file(icon, file.c_str());
}

void show_tooltip(GtkStatusIcon* icon, const char* text) {
  gtk_status_icon_set_title(icon, text);
  gtk_status_icon_set_tooltip_text(icon, text);
}

void pop_up_menu(AppIndicator* indicator) {
  if (GtkMenu* menu = app_indicator_get_menu(indicator)) gtk_menu_popup_at_pointer(menu, nullptr);
}

GtkStatusIcon* keep_fallback(AppIndicator* indicator) {
  GtkStatusIcon* icon = gtk_status_icon_new();
  show_picture(indicator, icon);
  const char* title = app_indicator_get_title(indicator);
  show_tooltip(icon, title != nullptr ? title : app_indicator_get_id(indicator));
  g_signal_connect_object(
      indicator, APP_INDICATOR_SIGNAL_NEW_ICON,
      G_CALLBACK(+[](AppIndicator* changed, gpointer data) { show_picture(changed, GTK_STATUS_ICON(data)); }), icon,
      GConnectFlags(0));
  g_signal_connect(icon, "activate",
                   G_CALLBACK(+[](GtkStatusIcon*, gpointer data) { pop_up_menu(APP_INDICATOR(data)); }), indicator);
  g_signal_connect(icon, "popup-menu",
                   G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) { pop_up_menu(APP_INDICATOR(data)); }),
                   indicator);
  g_signal_connect_object(icon, "notify::embedded",
                          G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) { tray_changed(APP_INDICATOR(data)); }),
                          indicator, GConnectFlags(0));
  g_object_set_data(G_OBJECT(indicator), kStatusIconKey, icon);
  tray_changed(indicator);
  return icon;
}

void drop_fallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_object_set_data(G_OBJECT(indicator), kStatusIconKey, nullptr);
  g_signal_handlers_disconnect_by_data(icon, indicator);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
  tray_changed(indicator);
}

// The fallback icon of the indicator, when it has one.
GtkStatusIcon* status_icon_of(AppIndicator* indicator) {
  return static_cast<GtkStatusIcon*>(g_object_get_data(G_OBJECT(indicator), kStatusIconKey));
}
G_GNUC_END_IGNORE_DEPRECATIONS

void tray_changed(AppIndicator* indicator) {
  const auto* changed = static_cast<const std::function<void()>*>(g_object_get_data(G_OBJECT(indicator), kChangedKey));
  if (changed != nullptr && *changed) (*changed)();
}

void fallback_indicator_class_init(FallbackIndicatorClass* type) {
  type->parent_class.fallback = keep_fallback;
  type->parent_class.unfallback = drop_fallback;
}

void fallback_indicator_init(FallbackIndicator*) {}

// The StatusNotifier watcher, where the indicator registers its item. It shows the item only
// through a host (the panel that draws the items): a watcher whose host has gone, or that never
// had one, shows nothing.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kHostRegistered = "IsStatusNotifierHostRegistered";

// Whether the watcher, as last heard, has a host.
bool watcher_has_host(GDBusProxy* watcher) {
  gchar* owner = g_dbus_proxy_get_name_owner(watcher);
  const bool there = owner != nullptr;
  g_free(owner);
  if (!there) return false;
  GVariant* value = g_dbus_proxy_get_cached_property(watcher, kHostRegistered);
  const bool host =
      value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value != nullptr) g_variant_unref(value);
  return host;
}

}  // namespace

GtkShell::GtkShell(GtkApplication* application, page_host::PageHost& pages, Options options)
    : application_(application), pages_(pages), options_(options), main_thread_(std::this_thread::get_id()) {
  survive_ = x11::survive_vanished_windows();
  if (const auto icon = pages_.window_icon()) icon_ = decode_icon(*icon);
  if (options_.ephemeral) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else if (!options_.data_folder.empty()) {
    // The pages' storage is the owner's alone: private from its first write, and tightened where
    // an earlier start left it open.
    for (const auto& folder : {options_.data_folder, options_.cache_folder}) {
      std::error_code ec;
      if (folder.empty()) continue;
      files::create_private_directories(folder, ec);
      files::make_private(folder);
    }
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", options_.data_folder.c_str(), "base-cache-directory",
        (options_.cache_folder.empty() ? options_.data_folder : options_.cache_folder).c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    web_context_ = webkit_web_context_new();
  }
  // One embedded page and nothing fetched from elsewhere: there is nothing worth keeping in
  // WebKit's memory caches.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kScheme).c_str(), &GtkShell::serve_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // A secure origin of its own, so that module scripts and fonts load from it as from a web origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
}

GtkShell::~GtkShell() {
  for (auto& [label, window] : windows_) {
    if (window->check_source != 0) g_source_remove(window->check_source);
    g_cancellable_cancel(window->probes);
    g_object_unref(window->probes);
    // The view's process ends with it: nothing loads it again.
    if (window->view != nullptr) g_signal_handlers_disconnect_by_data(window->view, window.get());
    if (window->stage != nullptr) gtk_widget_destroy(window->stage);
    if (window->widget != nullptr) {
      g_signal_handlers_disconnect_by_data(window->widget, window.get());
      gtk_widget_destroy(window->widget);
    }
    if (window->colour != nullptr) g_object_unref(window->colour);
  }
  windows_.clear();
  for (auto& window : gone_) {
    g_object_unref(window->probes);
    if (window->colour != nullptr) g_object_unref(window->colour);
  }
  gone_.clear();
  if (tray_grace_ != 0) g_source_remove(tray_grace_);
  if (tray_ && tray_->selection != nullptr) g_signal_handlers_disconnect_by_data(tray_->selection, tray_.get());
  if (tray_ && tray_->cancel != nullptr) {
    g_cancellable_cancel(tray_->cancel);
    if (tray_->watcher != nullptr) {
      g_signal_handlers_disconnect_by_data(tray_->watcher, tray_.get());
      g_object_unref(tray_->watcher);
    }
    g_object_unref(tray_->cancel);
  }
  if (tray_ && tray_->indicator != nullptr) {
    g_object_set_data(G_OBJECT(tray_->indicator), kChangedKey, nullptr);
    g_object_unref(tray_->indicator);
  }
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (icon_ != nullptr) g_object_unref(icon_);
  x11::stop_surviving(survive_);
}

void GtkShell::run_on_main(std::function<void()> work) {
  auto* handed = new std::function<void()>(std::move(work));
  handing_over(handed);
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_work, handed, &delete_work);
}

void GtkShell::on_main(std::function<void()> work) {
  if (on_main_thread()) {
    work();
  } else {
    run_on_main(std::move(work));
  }
}

void GtkShell::create_main_window() { make_window(kMainWindow, kMainPage, false); }

GtkShell::Window& GtkShell::make_window(std::string_view label, std::string_view page, bool visible) {
  auto window = std::make_unique<Window>();
  window->shell = this;
  window->label = std::string(label);
  window->page = std::string(page);
  window->widget =
      application_ != nullptr ? gtk_application_window_new(application_) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window->widget);
  if (icon_ != nullptr) gtk_window_set_icon(gtk_window, icon_);
  const auto look = pages_.window_look(label);
  gtk_window_set_title(gtk_window, look.title.c_str());
  gtk_window_set_default_size(gtk_window, look.width, look.height);
  if (look.min_width > 0 || look.min_height > 0) {
    GdkGeometry limits{};
    limits.min_width = look.min_width;
    limits.min_height = look.min_height;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  }
  g_signal_connect(window->widget, "delete-event", G_CALLBACK(&GtkShell::on_delete), window.get());
  g_signal_connect(window->widget, "key-press-event", G_CALLBACK(&GtkShell::on_key_press), window.get());
  g_signal_connect(window->widget, "destroy", G_CALLBACK(&GtkShell::on_destroy), window.get());
  g_signal_connect(window->widget, "unmap",
                   G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Window*>(data)->hidden_at = now(); }),
                   window.get());

  // Each web view has its own channel, so a message tells which window sent it.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = pages_.page_script();
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  WebKitUserScript* watch =
      webkit_user_script_new_for_world(kWatchScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kShellWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, watch);
  webkit_user_script_unref(watch);
  const std::string channel = pages_.channel();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(), nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + channel).c_str(),
                   G_CALLBACK(&GtkShell::on_script_message), window.get());

  window->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  // A page of cards and text draws well in software; compositing on the GPU cost about 90 MB of
  // memory at idle and a slower first paint (bench/window_bench).
  WebKitSettings* settings = webkit_web_view_get_settings(window->view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Lesson narration records the microphone; the permission handler decides which page may.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  g_signal_connect(window->view, "permission-request", G_CALLBACK(&GtkShell::on_permission_request), window.get());
  g_signal_connect(window->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), nullptr);
  const GdkRGBA see_through{0, 0, 0, 0};
  webkit_web_view_set_background_color(window->view, &see_through);
  g_signal_connect(window->view, "notify::theme-color", G_CALLBACK(&on_theme_color), nullptr);
  g_signal_connect(window->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* loading = static_cast<Window*>(data);
                     loading->progress_at = now();
                     if (event != WEBKIT_LOAD_FINISHED || loading->loaded) return;
                     loading->loaded = true;
                     loading->loaded_at = now();
                   }),
                   window.get());
  g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(&GtkShell::on_page_process_ended), window.get());
  window->stage = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window->stage), look.width, look.height);
  gtk_container_add(GTK_CONTAINER(window->stage), GTK_WIDGET(window->view));
  gtk_widget_show_all(window->stage);
  window->probes = g_cancellable_new();
  window->last_answer = window->progress_at = now();
  window->check_source = g_timeout_add(kCheckEveryMs, &GtkShell::check_drawn, window.get());
  webkit_web_view_load_uri(window->view, page_url(page).c_str());
  if (visible) present_when_drawn(*window);

  auto& placed = *window;
  windows_[std::string(label)] = std::move(window);
  return placed;
}

GtkWidget* GtkShell::window(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->widget;
}

WebKitWebView* GtkShell::web_view(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->view;
}

GtkWidget* GtkShell::tray_menu() const { return tray_ ? tray_->menu : nullptr; }

bool GtkShell::page_drawn(std::string_view label) const {
  const auto it = windows_.find(label);
  return it != windows_.end() && it->second->drawn;
}

void GtkShell::show_window(std::string_view label) {
  on_main([this, label = std::string(label)] {
    if (const auto it = windows_.find(label); it != windows_.end()) present_when_drawn(*it->second);
  });
}

void GtkShell::present_when_drawn(Window& window, bool focus) {
  if (window.gone) return;
  // A show that takes the focus wins over one that does not, whichever came first.
  window.take_focus = focus || (window.present_asked && window.take_focus);
  if (window.failure != nullptr) {
    present(window);
    return;
  }
  if (window.stage == nullptr && !gtk_widget_get_visible(window.widget) && now() - window.hidden_at >= kKeptPainted) {
    stage_again(window);
    return;
  }
  if (window.drawn && window.stage != nullptr && !gtk_widget_get_visible(window.stage)) {
    // Drawn while nobody asked, then put away: painted again before the window shows it.
    window.drawn = false;
    window.painted = false;
    window.look_again = true;
    gtk_widget_show(window.stage);
    if (window.check_source == 0) window.check_source = g_timeout_add(kCheckEveryMs, &GtkShell::check_drawn, &window);
  }
  if (window.drawn || window.blank) {
    present(window);
    return;
  }
  if (window.present_asked) return;
  window.present_asked = true;
  window.asked_at = now();
}

void GtkShell::move_view(Window& window, GtkWidget* into) {
  GtkWidget* view = GTK_WIDGET(window.view);
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(view)), view);
  gtk_container_add(GTK_CONTAINER(into), view);
  g_object_unref(view);
  // WebKit names the view's accessible parent once, when it makes the accessible, and keeps it:
  // screen readers walking up from the page would reach the window the view left, destroyed or
  // hidden.
  atk_object_set_parent(gtk_widget_get_accessible(view), gtk_widget_get_accessible(into));
}

void GtkShell::move_in(Window& window) {
  if (window.stage == nullptr) return;
  move_view(window, window.widget);
  gtk_widget_destroy(window.stage);
  window.stage = nullptr;
}

void GtkShell::make_stage(Window& window) {
  window.stage = gtk_offscreen_window_new();
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window.widget), &width, &height);
  gtk_window_set_default_size(GTK_WINDOW(window.stage), width, height);
  move_view(window, window.stage);
}

void GtkShell::stage_again(Window& window) {
  make_stage(window);
  gtk_widget_show_all(window.stage);
  window.drawn = false;
  window.blank = false;
  window.changing = false;
  window.painted = false;
  window.look_again = true;
  window.settled_quiet_ms.reset();
  window.present_asked = true;
  window.asked_at = now();
  if (window.check_source == 0) window.check_source = g_timeout_add(kCheckEveryMs, &GtkShell::check_drawn, &window);
}

void GtkShell::present(Window& window) {
  if (window.drawn) move_in(window);
  // What the display shows of a window before GTK first draws it: the page's colour, not black.
  if (window.background) {
    gtk_widget_realize(window.widget);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(window.widget), &*window.background);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  GtkWindow* shown = GTK_WINDOW(window.widget);
  if (window.take_focus) {
    // The owner asked, perhaps with no event of this program's to show for it (a second start):
    // the request carries the time it is made at.
    gtk_window_present_with_time(shown, x11::server_time(window.widget));
    return;
  }
  if (gtk_widget_get_visible(window.widget)) return;
  // Nobody asked: the window maps without taking the focus from what the owner is working in.
  gtk_window_set_focus_on_map(shown, FALSE);
  gtk_widget_show(window.widget);
  gtk_window_set_focus_on_map(shown, TRUE);
}

void GtkShell::on_page_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  // An end the shell asked for (a view going away) is not the page's.
  if (window.gone || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const auto at = now();
  std::erase_if(window.page_ends, [&](const auto ended) { return at - ended >= kPageEndsWithin; });
  window.page_ends.push_back(at);
  if (static_cast<int>(window.page_ends.size()) >= kPageEndsShown) {
    window.shell->show_page_failure(window);
  } else {
    window.shell->load_again(window);
  }
}

void GtkShell::load_again(Window& window) {
  // What the ended page asked is no longer waited for, and a look into it never comes back.
  ++window.generation;
  window.unanswered = 0;
  g_cancellable_cancel(window.probes);
  g_object_unref(window.probes);
  window.probes = g_cancellable_new();
  window.probing = false;
  // The ended page's picture goes: the view waits offscreen for the new page's first screen, as
  // on a first show, and the window holds the page's colour meanwhile.
  if (!window.background)
    if (const auto colour = desktop_background()) set_background(window, *colour);
  if (window.stage == nullptr) make_stage(window);
  gtk_widget_show_all(window.stage);
  gtk_widget_queue_draw(window.widget);
  window.loaded = window.drawn = window.painted = window.changing = false;
  window.settled_quiet_ms.reset();
  window.look_again = true;
  window.last_answer = window.progress_at = now();
  // A window on screen shows the colour until the page has drawn (or the blank limit passed); a
  // hidden one waits as it did, for a show asked before or the next one.
  if (gtk_widget_get_visible(window.widget)) {
    window.blank = true;
    window.blank_at = now();
    window.present_asked = false;
  } else {
    window.blank = false;
  }
  if (window.check_source == 0) window.check_source = g_timeout_add(kCheckEveryMs, &GtkShell::check_drawn, &window);
  webkit_web_view_load_uri(window.view, page_url(window.page).c_str());
}

void GtkShell::show_page_failure(Window& window) {
  if (window.check_source != 0) {
    g_source_remove(window.check_source);
    window.check_source = 0;
  }
  g_cancellable_cancel(window.probes);
  g_object_unref(window.probes);
  window.probes = g_cancellable_new();
  window.probing = false;
  ++window.generation;
  window.unanswered = 0;
  if (!window.background)
    if (const auto colour = desktop_background()) set_background(window, *colour);
  if (window.stage == nullptr) {
    window.stage = gtk_offscreen_window_new();
    move_view(window, window.stage);
  }
  gtk_widget_hide(window.stage);
  window.loaded = window.drawn = window.painted = window.changing = window.blank = false;
  window.present_asked = false;

  GtkWidget* screen = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(screen, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(screen, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(screen, 32);
  gtk_widget_set_margin_end(screen, 32);
  GtkWidget* heading = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(heading), "<span size=\"large\" weight=\"bold\">The page stopped working</span>");
  static_assert(kPageEndsShown == 3 && kPageEndsWithin == std::chrono::minutes(1), "the text says how often");
  GtkWidget* text =
      gtk_label_new("Its process ended three times within a minute, so it is not started again on its own.");
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 40);
  GtkWidget* again = gtk_button_new_with_label("Try Again");
  gtk_widget_set_halign(again, GTK_ALIGN_CENTER);
  g_signal_connect(again, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     // The owner asked: the page loads again, the message gives way to it.
                     auto& asked = *static_cast<Window*>(data);
                     gtk_widget_destroy(std::exchange(asked.failure, nullptr));
                     asked.shell->load_again(asked);
                   }),
                   &window);
  gtk_box_pack_start(GTK_BOX(screen), heading, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(screen), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(screen), again, FALSE, FALSE, 0);
  window.failure = screen;
  gtk_container_add(GTK_CONTAINER(window.widget), screen);
  gtk_widget_show_all(screen);
  gtk_widget_grab_focus(again);
}

void GtkShell::set_background(Window& window, const GdkRGBA& colour) {
  if (window.view != nullptr) webkit_web_view_set_background_color(window.view, &colour);
  if (window.background && gdk_rgba_equal(&*window.background, &colour) && window.colour != nullptr) return;
  window.background = colour;
  // The window's own background, under the view as well: where the view has nothing to paint
  // yet (a page that has not drawn, or whose process ended) the window shows the page's colour.
  gchar* text = gdk_rgba_to_string(&colour);
  const std::string style = fmt::format("window {{ background-color: {}; background-image: none; }}", text);
  g_free(text);
  if (window.colour == nullptr) {
    window.colour = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window.widget), GTK_STYLE_PROVIDER(window.colour),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_css_provider_load_from_data(window.colour, style.c_str(), -1, nullptr);
  gtk_widget_queue_draw(window.widget);
}

std::optional<GdkRGBA> GtkShell::desktop_background() const {
  // The desktop's theme as GTK reads it: a theme named in GTK_THEME ("Name" or "Name:variant")
  // stands for the settings' theme and their dark preference alike.
  std::string name;
  bool dark_variant = false;
  if (const char* forced = g_getenv("GTK_THEME"); forced != nullptr && *forced != '\0') {
    name = forced;
    if (const auto colon = name.rfind(':'); colon != std::string::npos) {
      dark_variant = name.substr(colon + 1) == "dark";
      name.resize(colon);
    }
  } else {
    gboolean prefers_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefers_dark, "gtk-theme-name",
                 &theme, nullptr);
    name = theme != nullptr ? theme : "";
    g_free(theme);
    dark_variant = prefers_dark;
  }
  const bool dark = dark_variant || name.ends_with("-dark");
  GdkRGBA colour{};
  const std::string& wanted = dark ? options_.dark_background : options_.light_background;
  if (wanted.empty() || !gdk_rgba_parse(&colour, wanted.c_str())) return std::nullopt;
  return colour;
}

gboolean GtkShell::check_drawn(gpointer data) {
  auto& window = *static_cast<Window*>(data);
  const auto at = now();
  // Stop waiting: the window asked for shows in the page's colour, and its page, still not drawn,
  // moves in after kBlankLimit as it is; a page nobody asked for is not watched for ever.
  if (window.blank ? at - window.blank_at >= kBlankLimit
                   : !window.present_asked && window.loaded && at - window.loaded_at >= kLoadLimit) {
    window.check_source = 0;
    mark_drawn(window);
    return G_SOURCE_REMOVE;
  }
  // The page may also change when a message it waits for is answered.
  const bool changing = window.changing || window.unanswered > 0;
  if (!window.blank && window.present_asked) {
    if (!window.painted && at - window.asked_at < kWorkLimit && at - window.work_at >= kWorkSample) {
      // Work while no look came back: the page's process busy at its own, not answering ours.
      const auto work = process::children_cpu_time("WebKit");
      if (work - window.work >= kWorkShown && window.looked_at < window.work_at) window.progress_at = at;
      window.work = work;
      window.work_at = at;
    }
    const bool settle_over =
        window.loaded && changing && at - std::max(window.loaded_at, window.asked_at) >= kSettleLimit;
    const bool stuck = at - std::max(window.progress_at, window.asked_at) >= kLoadLimit;
    if (window.painted && (settle_over || stuck)) {
      // A screen the page keeps changing (or a look that no longer comes back): shown as painted.
      window.check_source = 0;
      mark_drawn(window);
      return G_SOURCE_REMOVE;
    }
    if (!window.painted && stuck) {
      // A page that has not said its colour yet: the desktop theme's, under the view too, so that
      // neither shows the toolkit's colour until the page paints.
      if (!window.background)
        if (const auto colour = window.shell->desktop_background()) set_background(window, *colour);
      window.blank = true;
      window.blank_at = at;
      window.present_asked = false;
      present(window);
    }
  }
  if (!window.loaded || window.probing) return G_SOURCE_CONTINUE;
  window.probing = true;
  webkit_web_view_evaluate_javascript(
      window.view, std::exchange(window.look_again, false) ? "vantorLook(true)" : "vantorLook()", -1, kShellWorld,
      nullptr, window.probes,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (error != nullptr) {
          const bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_error_free(error);
          if (!gone) static_cast<Window*>(data)->probing = false;  // else the window went with the shell
          return;
        }
        auto& probed = *static_cast<Window*>(data);
        probed.probing = false;
        probed.looked_at = now();
        const auto look = read_look(value);
        g_object_unref(value);
        probed.changing = look.since_change_ms < static_cast<double>(kPageSettled.count());
        if (look.changed_ms != probed.changed_ms) {
          probed.changed_ms = look.changed_ms;
          probed.progress_at = now();
        }
        probed.painted = probed.painted || look.shown;
        // A hidden view hears nothing of the page's theme colour: it gets the page's colour here,
        // so that the window shows it under the first paint instead of white.
        if (look.background) set_background(probed, *look.background);
        // A message that came or was answered meanwhile may still change the screen.
        const bool settled = !probed.drawn && probed.unanswered == 0 && now() - probed.last_answer >= kPageSettled &&
                             look.quiet_ms >= static_cast<double>(kPageSettled.count());
        if (!settled) {
          probed.settled_quiet_ms.reset();
          return;
        }
        // A page may render an answer in a task of its own after the look that saw it quiet: a
        // later look must find the document untouched for kPageSettled more since the first.
        if (!probed.settled_quiet_ms || look.quiet_ms < *probed.settled_quiet_ms) {
          probed.settled_quiet_ms = look.quiet_ms;
        } else if (look.quiet_ms >= *probed.settled_quiet_ms + static_cast<double>(kPageSettled.count())) {
          mark_drawn(probed);
        }
      },
      &window);
  return G_SOURCE_CONTINUE;
}

void GtkShell::mark_drawn(Window& window) {
  window.drawn = true;
  if (window.check_source != 0) {
    g_source_remove(window.check_source);
    window.check_source = 0;
  }
  if (window.present_asked) {
    window.present_asked = false;
    present(window);
  } else if (window.blank) {
    // Shown in the page's colour meanwhile (or closed again): the page takes its place.
    move_in(window);
  } else if (window.stage != nullptr) {
    // Nobody asked yet: the page stops painting (its animations too) until somebody does.
    gtk_widget_hide(window.stage);
  }
}

void GtkShell::hide_window(std::string_view label) {
  on_main([this, label = std::string(label)] {
    if (GtkWidget* w = window(label)) gtk_widget_hide(w);
  });
}

void GtkShell::open_window(std::string_view label, std::string_view page) {
  on_main([this, label = std::string(label), page = std::string(page)] {
    if (const auto it = windows_.find(label); it != windows_.end()) {
      if (!it->second->gone) {
        present_when_drawn(*it->second);
        return;
      }
      gone_.push_back(std::move(it->second));
      windows_.erase(it);
    }
    make_window(label, page, true);
  });
}

void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  on_main([this, script = pages_.event_script(event, payload)] {
    for (const auto& [label, window] : windows_)
      if (!window->gone)
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
  });
}

Status GtkShell::open_url(std::string_view url) { return platform::url_opener::open(url); }

Status GtkShell::open_url_watched(std::string_view url, OpenerFailed failed) {
  return platform::url_opener::open(url, std::move(failed));
}

Status GtkShell::create_tray(const TraySpec& spec) {
  if (!on_main_thread()) return fail("the tray is built on the main thread");
  auto tray = std::make_unique<Tray>();
  tray->spec = spec;
  tray->menu = gtk_menu_new();
  for (const auto& item : tray->spec.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data_full(G_OBJECT(entry), "vh-item", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) {
                       const auto* tray = static_cast<Tray*>(data);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "vh-item"));
                       if (tray->spec.on_item && id != nullptr) tray->spec.on_item(id);
                     }),
                     tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), entry);
    gtk_widget_show(entry);
  }
  // A picture that cannot be written leaves a themed icon until the next picture is set.
  const auto icon = write_tray_icon(tray->spec.icon);
  tray->indicator = APP_INDICATOR(
      g_object_new(fallback_indicator_get_type(), "id", std::string(build_constants::kBundleId).c_str(), "category",
                   "ApplicationStatus", "icon-name", icon ? icon->c_str() : "computer", nullptr));
  if (tray->indicator == nullptr) return fail("the status area has no room for the tray icon");
  tray->changed = [this] { refresh_tray_shown(); };
  g_object_set_data(G_OBJECT(tray->indicator), kChangedKey, &tray->changed);
  g_signal_connect(tray->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     auto* changed = static_cast<Tray*>(data);
                     changed->connected = connected;
                     changed->changed();
                   }),
                   tray.get());
  watch_hosts(*tray);
  // An XEmbed tray that ends leaves its icons to the window manager, which may adopt one as a
  // window of its own: GTK then counts it embedded still. Only a tray that owns the selection is
  // one.
  GdkDisplay* display = gdk_display_get_default();
  tray->manager = x11::tray_manager_present(display);
  tray->selection = gtk_clipboard_get_for_display(display, gdk_atom_intern(x11::tray_selection(display), FALSE));
  g_signal_connect(tray->selection, "owner-change", G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer data) {
                     auto& changed = *static_cast<Tray*>(data);
                     changed.manager = x11::tray_manager_present(gdk_display_get_default());
                     // An icon no tray holds is not left on the desktop for the window manager to
                     // take in as a window; it docks again with the next tray.
                     G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                     if (GtkStatusIcon* icon = status_icon_of(changed.indicator))
                       gtk_status_icon_set_visible(icon, changed.manager);
                     G_GNUC_END_IGNORE_DEPRECATIONS
                     changed.changed();
                   }),
                   tray.get());
  app_indicator_set_icon_theme_path(tray->indicator, tray_icon_folder().c_str());
  // The status area shows an item's title where a tooltip would be.
  app_indicator_set_title(tray->indicator, tray->spec.tooltip.c_str());
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  {
    std::lock_guard lock(tray_mutex_);
    tray_id_ = tray->spec.id;
  }
  tray_ = std::move(tray);
  refresh_tray_shown();
  return {};
}

AppIndicator* GtkShell::tray_indicator() const { return tray_ ? tray_->indicator : nullptr; }

void GtkShell::watch_hosts(Tray& tray) {
  tray.cancel = g_cancellable_new();
  g_dbus_proxy_new_for_bus(
      G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, kWatcherName, kWatcherPath, kWatcherInterface,
      tray.cancel,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusProxy* watcher = g_dbus_proxy_new_for_bus_finish(result, &error);
        if (watcher == nullptr) {
          // Cancelled with the tray, or no session bus: no watcher shows the item, and the
          // fallback icon is the tray.
          if (error != nullptr) g_error_free(error);
          return;
        }
        auto& watched = *static_cast<Tray*>(data);
        watched.watcher = watcher;
        const auto heard = +[](gpointer data) {
          auto& tray = *static_cast<Tray*>(data);
          tray.host = watcher_has_host(tray.watcher);
          tray.changed();
        };
        // A watcher that comes (its properties read first), goes, or says a property changed.
        g_signal_connect_swapped(watcher, "notify::g-name-owner", G_CALLBACK(heard), data);
        g_signal_connect_swapped(watcher, "g-properties-changed", G_CALLBACK(heard), data);
        // A host that registers or goes: the watcher says so, and is asked whether one is left.
        g_signal_connect(
            watcher, "g-signal",
            G_CALLBACK(+[](GDBusProxy* watcher, const gchar*, const gchar* signal, GVariant*, gpointer data) {
              const std::string_view name = signal;
              if (name != "StatusNotifierHostRegistered" && name != "StatusNotifierHostUnregistered") return;
              auto& tray = *static_cast<Tray*>(data);
              g_dbus_proxy_call(
                  watcher, "org.freedesktop.DBus.Properties.Get",
                  g_variant_new("(ss)", kWatcherInterface, kHostRegistered), G_DBUS_CALL_FLAGS_NONE, -1, tray.cancel,
                  +[](GObject* source, GAsyncResult* result, gpointer data) {
                    GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, nullptr);
                    if (reply == nullptr) return;  // cancelled with the tray, or the watcher went
                    GVariant* value = nullptr;
                    g_variant_get(reply, "(v)", &value);
                    auto& asked = *static_cast<Tray*>(data);
                    g_dbus_proxy_set_cached_property(asked.watcher, kHostRegistered, value);
                    g_variant_unref(value);
                    g_variant_unref(reply);
                    asked.host = watcher_has_host(asked.watcher);
                    asked.changed();
                  },
                  data);
            }),
            data);
        heard(data);
      },
      &tray);
}

void GtkShell::refresh_tray_shown() {
  bool shown = false;
  if (tray_ && tray_->indicator != nullptr) {
    GtkStatusIcon* icon = status_icon_of(tray_->indicator);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    shown =
        (tray_->connected && tray_->host) || (tray_->manager && icon != nullptr && gtk_status_icon_is_embedded(icon));
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  tray_shown_ = shown;
  if (shown) {
    if (tray_grace_ != 0) g_source_remove(std::exchange(tray_grace_, 0));
    return;
  }
  // No status area shows the icon: it may be a panel that restarts, or one that starts after the
  // program at login. It gets kTrayGrace before the main window shows in its place.
  if (tray_grace_ == 0)
    tray_grace_ = g_timeout_add(
        static_cast<guint>(std::chrono::milliseconds(kTrayGrace).count()),
        +[](gpointer self) {
          static_cast<GtkShell*>(self)->tray_grace_over();
          return G_SOURCE_REMOVE;
        },
        this);
}

void GtkShell::tray_grace_over() {
  tray_grace_ = 0;
  if (tray_shown_ || exit_requested_) return;
  // Nothing would show the program any more: the window comes back, without taking the focus,
  // which the owner did not ask for. Closing it then quits, unless a status area has taken the
  // icon meanwhile.
  const auto it = windows_.find(kMainWindow);
  if (it != windows_.end() && !it->second->gone && !gtk_widget_get_visible(it->second->widget))
    present_when_drawn(*it->second, false);
}

bool GtkShell::has_tray(std::string_view id) {
  std::lock_guard lock(tray_mutex_);
  return tray_id_ && *tray_id_ == id;
}

Status GtkShell::set_tray_icon(std::string_view id, const TrayImage& image) {
  if (!has_tray(id)) return fail(fmt::format("no tray icon {}", id));
  auto name = write_tray_icon(image);
  if (!name) return fail(name.error());
  on_main([this, name = std::move(*name)] {
    if (tray_) app_indicator_set_icon_full(tray_->indicator, name.c_str(), "Vantor Host");
  });
  return {};
}

Status GtkShell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  if (!has_tray(id)) return fail(fmt::format("no tray icon {}", id));
  on_main([this, text = std::string(tooltip)] {
    if (!tray_) return;
    app_indicator_set_title(tray_->indicator, text.c_str());
    // The library tells its fallback icon nothing of a new title.
    if (GtkStatusIcon* icon = status_icon_of(tray_->indicator)) show_tooltip(icon, text.c_str());
  });
  return {};
}

void GtkShell::message_dialog(const MessageDialog& dialog, std::function<void(bool accepted)> answer) {
  on_main([this, dialog, answer = std::move(answer)]() mutable {
    GtkWidget* parent = window(kMainWindow);
    GtkWidget* box =
        gtk_message_dialog_new(parent != nullptr ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                               GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", dialog.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), pages_.product_name().c_str());
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.decline_label.c_str(), GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_ACCEPT);
    auto* question = new QuestionAnswer{std::move(answer)};
    g_signal_connect(box, "destroy", G_CALLBACK(&on_question_destroy), question);
    g_signal_connect_data(box, "response", G_CALLBACK(&on_question_response), question, &delete_question_answer,
                          GConnectFlags(0));
    gtk_widget_show(box);
  });
}

Status GtkShell::restart(const std::filesystem::path& executable) {
  const auto args = own_arguments();
  if (args.empty()) return fail("the program's own arguments cannot be read");
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // What this process still owes: the signals it has not saved and the lines it has not written.
  pages_.before_restart();
  std::fflush(nullptr);
  // The web content processes (and any other child) would outlive the exec as children the new
  // program never reaps: they end here.
  process::end_children(kChildrenGrace);
  ::execv(executable.c_str(), argv.data());
  return fail(fmt::format("start {}: {}", executable.string(), files::error_text(errno)));
}

void GtkShell::exit(int code) {
  on_main([this, code] {
    exit_code_ = code;
    exit_requested_ = true;
    if (application_ != nullptr) g_application_quit(G_APPLICATION(application_));
  });
}

void GtkShell::close_window(Window& window) {
  // Closing only hides: the window and its page stay as they were for the next show. Only the tray
  // brings the main window back; without a status area that shows it, closing it quits.
  gtk_widget_hide(window.widget);
  if (window.label == kMainWindow && !tray_shown()) exit(0);
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  // The shell destroys its windows only as it goes (and stops listening first): another program
  // took this one away, and its view with it. The record stays for the answers its page is
  // still owed; the main window cannot show again, so the program ends as a close without a
  // tray ends it. (The X errors of what GTK and WebKit still ask about it are ignored by then:
  // see survive_vanished_windows.)
  auto& window = *static_cast<Window*>(data);
  window.gone = true;
  window.widget = nullptr;
  window.view = nullptr;
  window.failure = nullptr;
  if (window.check_source != 0) {
    g_source_remove(window.check_source);
    window.check_source = 0;
  }
  g_cancellable_cancel(window.probes);
  if (window.stage != nullptr) {
    gtk_widget_destroy(window.stage);
    window.stage = nullptr;
  }
  if (window.label == kMainWindow) window.shell->exit(0);
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  window.shell->close_window(window);
  return TRUE;
}

gboolean GtkShell::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  switch (gdk_keyval_to_lower(event->keyval)) {
    case GDK_KEY_q: window.shell->exit(0); return TRUE;
    case GDK_KEY_w: window.shell->close_window(window); return TRUE;
    default: return FALSE;
  }
}

gboolean GtkShell::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  const auto* window = static_cast<const Window*>(data);
  auto asked = page_host::Permission::Other;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const bool more = webkit_user_media_permission_is_for_video_device(media) ||
                      webkit_user_media_permission_is_for_display_device(media);
    asked = webkit_user_media_permission_is_for_audio_device(media) && !more ? page_host::Permission::Microphone
                                                                             : page_host::Permission::OtherCapture;
  }
  const char* uri = webkit_web_view_get_uri(view);
  if (window->shell->pages_.permission_granted(window->label, uri != nullptr ? uri : "", asked)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // The windows show the application's own pages only; new windows are never opened by a page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr || !is_own_page(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void GtkShell::serve_request(WebKitURISchemeRequest* request, gpointer self) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  auto served = is_own_page(uri) ? static_cast<GtkShell*>(self)->pages_.serve(uri.substr(kOrigin.size()))
                                 : Result<page_host::Asset>(fail("asset not found: " + std::string(uri)));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->policy) soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->shell->handle_message(*window, value, reply);
  return TRUE;
}

void GtkShell::handle_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  ++window.unanswered;
  window.progress_at = now();
  page_host::Message message;
  message.window = window.label;
  const char* uri = webkit_web_view_get_uri(window.view);
  message.page = uri != nullptr ? uri : "";
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    message.text = raw != nullptr ? raw : "";
    g_free(raw);
  }
  message.reply = [this, pending, answered = &window, generation = window.generation](std::string text) {
    on_main([pending, answered, generation, text = std::move(text)] {
      pending->send(text);
      // The page that asked may have ended meanwhile: the one loaded since does not wait for it.
      if (answered->generation != generation) return;
      --answered->unanswered;
      answered->last_answer = answered->progress_at = now();
    });
  };
  GtkWidget* parent = window.widget;
  message.show_dialog = [parent](const page_host::Dialog& dialog, std::function<void(std::string)> answered) {
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(parent), GTK_DIALOG_MODAL, message_type(dialog.kind),
                                            GTK_BUTTONS_NONE, "%s", dialog.text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    for (std::size_t i = 0; i < dialog.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(box), dialog.buttons[i].c_str(), static_cast<gint>(i));
    auto* answer = new DialogAnswer{dialog.buttons, std::move(answered)};
    g_signal_connect(box, "destroy", G_CALLBACK(&on_dialog_destroy), answer);
    g_signal_connect_data(box, "response", G_CALLBACK(&on_dialog_response), answer, &delete_dialog_answer,
                          GConnectFlags(0));
    gtk_widget_show(box);
  };
  pages_.handle_message(*this, std::move(message));
}

}  // namespace platform::shell
