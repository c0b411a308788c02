#pragma once
// The built program on the test session's display, as the desktop tests drive it: started in a
// home of the test's own, its window found and watched frame by frame, its accessibility tree
// read over the accessibility bus, and a stand-in XEmbed tray.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/platform/keychain.h"
#include "common/json.h"
#include "common/process.h"
#include "common/result.h"
#include "tests/fakes/host_service.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

// Last: Xlib defines macros (None, Status, …) that clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <atspi/atspi.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

extern char** environ;

namespace desktop_program {

using namespace std::chrono_literals;

class DesktopProgramTest : public test_support::TempHomeTest {
 protected:
  // The program's own folders for its web data, inside the test's folder.
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"HOME", home().string()},
            {"XDG_DATA_HOME", (home() / ".local/share").string()},
            {"XDG_CACHE_HOME", (home() / ".cache").string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()}};
  }

  process::Output run(std::vector<std::string> args, std::vector<std::string> unset = {}) {
    args.insert(args.begin(), VH_APP_BIN);
    auto out = process::run(args, {.env_set = environment(), .env_unset = std::move(unset), .time_limit = 60s});
    EXPECT_TRUE(out) << out.error();
    return out ? *out : process::Output{};
  }
};

// The process that owns a top-level window, from the _NET_WM_PID that GTK sets on it.
inline std::optional<pid_t> owner_of(Display* display, ::Window window) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<pid_t> pid;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && format == 32 && count == 1)
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  if (data != nullptr) XFree(data);
  return pid;
}

// The program's top-level window titled "Vantor Host" once it is on screen. Other tests on the
// same display show windows of that title too: only the one of `pid` counts. GTK names its
// tooltip and menu windows after the application as well; those bypass the window manager, which
// never closes or destroys them, so they are not the window a person acts on. The tray icon is a
// window of the program's too, named after it, and lies in the tray's window one level below the
// root: it carries _XEMBED_INFO, which the main window never does. Under a window manager the
// window lies inside its frame, a level or two below the root.
inline bool embedded(Display* display, ::Window window) {
  int count = 0;
  Atom* properties = XListProperties(display, window, &count);
  const Atom info = XInternAtom(display, "_XEMBED_INFO", False);
  const bool found = properties != nullptr && std::find(properties, properties + count, info) != properties + count;
  if (properties != nullptr) XFree(properties);
  return found;
}

inline std::optional<::Window> find_window_below(Display* display, ::Window parent, pid_t pid, int depth) {
  ::Window root_return, parent_return, *children = nullptr;
  unsigned count = 0;
  std::optional<::Window> found;
  if (XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes;
      if (XFetchName(display, children[i], &name) && name != nullptr) {
        if (std::string(name) == "Vantor Host" && owner_of(display, children[i]) == pid &&
            XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
            !attributes.override_redirect && !embedded(display, children[i]))
          found = children[i];
        XFree(name);
      } else if (depth < 2) {
        found = find_window_below(display, children[i], pid, depth + 1);
      }
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

inline std::optional<::Window> find_window(Display* display, pid_t pid) {
  // A window that went away while it was looked at is simply not found. (The errors of a display
  // GDK did not open are ignored by its handler anyway.)
  GdkDisplay* ours = gdk_x11_lookup_xdisplay(display);
  if (ours != nullptr) gdk_x11_display_error_trap_push(ours);
  auto found = find_window_below(display, DefaultRootWindow(display), pid, 0);
  if (ours != nullptr) gdk_x11_display_error_trap_pop_ignored(ours);
  return found;
}

inline std::size_t distinct_colours(GdkPixbuf* picture) {
  std::set<std::uint32_t> colours;
  const int channels = gdk_pixbuf_get_n_channels(picture), stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  for (int y = 0; y < gdk_pixbuf_get_height(picture); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(picture); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
    }
  return colours.size();
}

// The process and every process below it (the page runs in a WebKit process the program starts).
inline std::set<pid_t> family(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    const std::string stat = test_support::read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    children.emplace(static_cast<pid_t>(std::atoi(stat.c_str() + close + 4)), pid);
  }
  std::set<pid_t> out{root};
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(at); it != end; ++it)
      if (out.insert(it->second).second) todo.push_back(it->second);
  }
  return out;
}

// Whether `test` holds for the accessible application of one of `pid`'s processes (its page
// included). Other tests on the same display show the page too: only the processes of `pid` count.
inline bool any_application_of(pid_t pid, const std::function<bool(AtspiAccessible*)>& test) {
  const auto processes = family(pid);
  AtspiAccessible* desktop = atspi_get_desktop(0);
  bool found = false;
  const gint count = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < count && !found; ++i) {
    AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (application == nullptr) continue;
    if (processes.contains(static_cast<pid_t>(atspi_accessible_get_process_id(application, nullptr))))
      found = test(application);
    g_object_unref(application);
  }
  g_object_unref(desktop);
  return found;
}

// The first accessible at or below `node`, depth first, that `test` accepts, with a reference the
// caller drops; null when there is none.
inline AtspiAccessible* find_accessible(AtspiAccessible* node, const std::function<bool(AtspiAccessible*)>& test,
                                        int depth) {
  if (node == nullptr || depth > 60) return nullptr;
  if (test(node)) return static_cast<AtspiAccessible*>(g_object_ref(node));
  AtspiAccessible* found = nullptr;
  const gint count = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < count && found == nullptr; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    found = find_accessible(child, test, depth + 1);
    if (child != nullptr) g_object_unref(child);
  }
  return found;
}

// Calls `visit` on every accessible at or below `node`, depth first.
inline void visit_all(AtspiAccessible* node, const std::function<void(AtspiAccessible*)>& visit) {
  find_accessible(
      node,
      [&](AtspiAccessible* each) {
        visit(each);
        return false;
      },
      0);
}

inline std::string name_of(AtspiAccessible* node) {
  gchar* name = atspi_accessible_get_name(node, nullptr);
  std::string out = name != nullptr ? name : "";
  g_free(name);
  return out;
}

// The accessible's text, when it has one.
inline std::string text_of(AtspiAccessible* node) {
  std::string out;
  if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
    if (gchar* content = atspi_text_get_text(text, 0, -1, nullptr)) {
      out = content;
      g_free(content);
    }
    g_object_unref(text);
  }
  return out;
}

// The characters of the accessible's text from `start` to `end` (-1: its end), and how many it
// has: cheap beside its whole text when that runs to megabytes.
inline std::string text_slice(AtspiAccessible* node, gint start, gint end) {
  std::string out;
  if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
    if (gchar* content = atspi_text_get_text(text, start, end, nullptr)) {
      out = content;
      g_free(content);
    }
    g_object_unref(text);
  }
  return out;
}
inline gint text_length(AtspiAccessible* node) {
  gint count = 0;
  if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
    count = atspi_text_get_character_count(text, nullptr);
    g_object_unref(text);
  }
  return count;
}

// The accessible of `pid`'s windows that `test` accepts, or null; the caller drops it.
inline AtspiAccessible* program_accessible(pid_t pid, const std::function<bool(AtspiAccessible*)>& test) {
  AtspiAccessible* found = nullptr;
  any_application_of(pid, [&](AtspiAccessible* application) {
    found = find_accessible(application, test, 0);
    return found != nullptr;
  });
  return found;
}

// The accessibility bus, so that what the page shows can be read as text. Its launcher publishes
// the bus on the display's root window; it runs until the returned child is dropped.
inline Result<process::Child> start_accessibility_bus(Display* display) {
  std::vector<std::string> our_environment;
  for (char** e = environ; *e != nullptr; ++e) our_environment.emplace_back(*e);
  auto bus = process::start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, {.env = our_environment});
  if (!bus) return bus;
  const auto published = [&] {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "AT_SPI_BUS", False), 0, 1024, False,
                       AnyPropertyType, &type, &format, &count, &after, &data);
    if (data != nullptr) XFree(data);
    return count > 0;
  };
  for (int i = 0; i < 300 && !published(); ++i) std::this_thread::sleep_for(100ms);
  if (!published()) return fail("the accessibility bus did not start");
  return bus;
}

// The program, started as `executable` in our environment with `changes`, its standard error kept
// in the file `errors`, held to the processors `cpus` when given (its WebKit processes with it).
// Stopped when dropped.
class Program {
 public:
  Program(const std::vector<std::pair<std::string, std::string>>& changes, std::filesystem::path errors,
          std::string executable = VH_APP_BIN, std::vector<int> cpus = {})
      : executable_(std::move(executable)), errors_(std::move(errors)), cpus_(std::move(cpus)) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) vars[name] = value;
    for (const auto& [name, value] : vars) env_.push_back(name + "=" + value);
    pid_ = launch();
  }
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // A second start of the same executable in the same environment: it hands over to this one.
  int launch_again() {
    const pid_t second = launch();
    int status = -1;
    ::waitpid(second, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // How the program ended, once it has (polled for up to `limit`); none while it runs.
  std::optional<int> exit_status(std::chrono::seconds limit) {
    if (ended_) return ended_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ended_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return ended_;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string errors() const { return test_support::read_text(errors_); }

 private:
  pid_t launch() {
    std::vector<char*> envp;
    for (auto& s : env_) envp.push_back(s.data());
    envp.push_back(nullptr);
    const int out = ::open(errors_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!cpus_.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (const int cpu : cpus_) CPU_SET(cpu, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
      }
      ::dup2(out, STDERR_FILENO);
      char* argv[] = {executable_.data(), nullptr};
      ::execve(executable_.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out);
    return pid;
  }

  std::string executable_;
  std::filesystem::path errors_;
  std::vector<std::string> env_;
  std::vector<int> cpus_;
  pid_t pid_ = -1;
  std::optional<int> ended_;  // how it ended, once seen
};

// Whether the process `pid` owns the application's name on the session bus as its first instance,
// so that a later launch hands over to it; waited for. (The name of an instance that just ended
// may still be owned for a moment.)
inline bool wait_for_instance(pid_t pid) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool owned = false;
  for (int i = 0; i < 1200 && !owned; ++i) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetConnectionUnixProcessID", g_variant_new("(s)", "ai.vantorhq.quorlhost"),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
      guint32 owner = 0;
      g_variant_get(reply, "(u)", &owner);
      owned = owner == static_cast<guint32>(pid);
      g_variant_unref(reply);
    }
    if (!owned) std::this_thread::sleep_for(50ms);
  }
  g_object_unref(bus);
  return owned;
}

// The program's top-level window titled "Vantor Host", waited for until it is on screen.
inline std::optional<::Window> wait_for_window(Display* display, pid_t pid, std::chrono::seconds limit = 60s) {
  std::optional<::Window> window;
  for (auto end = std::chrono::steady_clock::now() + limit; !(window = find_window(display, pid));) {
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(20ms);
  }
  return window;
}

// The two colours the page paints under everything, light and dark (its theme colours).
inline bool page_colour(const guchar* p) {
  return (p[0] == 0xf8 && p[1] == 0xf5 && p[2] == 0xee) || (p[0] == 0x19 && p[1] == 0x1c && p[2] == 0x1a);
}

// What one grabbed frame of the window shows.
enum class Frame { screen, page_colour, unpainted };

inline Frame classify(GdkPixbuf* picture) {
  if (distinct_colours(picture) > 50) return Frame::screen;
  const int channels = gdk_pixbuf_get_n_channels(picture), stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  for (int y = 0; y < gdk_pixbuf_get_height(picture); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(picture); ++x)
      if (!page_colour(pixels + y * stride + x * channels)) return Frame::unpainted;
  return Frame::page_colour;
}

// The window's frames from the moment it maps, one every 50 ms, until `count` of them show the
// page's screen (or 60 s pass).
inline std::vector<GdkPixbuf*> frames_from_map(Display* display, pid_t pid, std::size_t count) {
  std::optional<::Window> window;
  for (auto end = std::chrono::steady_clock::now() + 60s; !(window = find_window(display, pid));) {
    if (std::chrono::steady_clock::now() > end) return {};
    std::this_thread::sleep_for(2ms);
  }
  std::vector<GdkPixbuf*> frames;
  std::size_t screens = 0;
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), *window);
  for (auto end = std::chrono::steady_clock::now() + 60s; screens < count && std::chrono::steady_clock::now() < end;) {
    const auto next = std::chrono::steady_clock::now() + 50ms;
    // Windows of other tests on this display, which has no window manager, may lie over it.
    XRaiseWindow(display, *window);
    XSync(display, False);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, *window, &attributes);
    if (GdkPixbuf* frame = gdk_pixbuf_get_from_window(foreign, 0, 0, attributes.width, attributes.height)) {
      frames.push_back(frame);
      screens += classify(frame) == Frame::screen;
    }
    std::this_thread::sleep_until(next);
  }
  g_object_unref(foreign);
  return frames;
}

inline const std::filesystem::path& artifacts() {
  static const auto folder = [] {
    auto path = std::filesystem::path(VH_BINARY_DIR) / "test-artifacts";
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

// A stand-in XEmbed system tray, as desktop panels without StatusNotifier support have: it owns
// the tray selection of the screen and takes in the icons that ask to dock.
class XEmbedTray {
 public:
  // On the display named (":N"), or on the test session's.
  explicit XEmbedTray(const char* display_name = nullptr) {
    display_ = XOpenDisplay(display_name);
    if (display_ == nullptr) return;
    const ::Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 200, 40, 0, 0, 0);
    XMapWindow(display_, window_);
    const Atom selection =
        XInternAtom(display_, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_))).c_str(), False);
    XSetSelectionOwner(display_, selection, window_, CurrentTime);
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(display_, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(display_, root, False, StructureNotifyMask, &manager);
    XFlush(display_);
    thread_ = std::thread([this] { serve(); });
  }
  ~XEmbedTray() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XEmbedTray(const XEmbedTray&) = delete;
  XEmbedTray& operator=(const XEmbedTray&) = delete;

  bool docked() const { return docked_; }
  // Waits up to a minute for the program's icon to ask to dock.
  bool wait_docked() const {
    for (int i = 0; i < 600 && !docked_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return docked_;
  }

 private:
  void serve() {
    const Atom opcode = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom xembed = XInternAtom(display_, "_XEMBED", False);
    while (!stop_) {
      if (XPending(display_) == 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != ClientMessage || event.xclient.message_type != opcode || event.xclient.data.l[1] != 0) continue;
      // SYSTEM_TRAY_REQUEST_DOCK: the icon's window goes into ours, and is told so. As in a real
      // tray it is in our save set, so that it outlives our window: back to the root window when
      // the tray ends.
      const auto icon = static_cast<::Window>(event.xclient.data.l[2]);
      XAddToSaveSet(display_, icon);
      XReparentWindow(display_, icon, window_, 0, 0);
      XMapWindow(display_, icon);
      XEvent notify{};
      notify.xclient.type = ClientMessage;
      notify.xclient.window = icon;
      notify.xclient.message_type = xembed;
      notify.xclient.format = 32;
      notify.xclient.data.l[0] = CurrentTime;
      notify.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
      notify.xclient.data.l[3] = static_cast<long>(window_);
      XSendEvent(display_, icon, False, NoEventMask, &notify);
      XFlush(display_);
      docked_ = true;
    }
  }

  Display* display_ = nullptr;
  ::Window window_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> docked_{false};
};

// The window manager's close button: WM_DELETE_WINDOW.
inline void ask_to_close(Display* display, ::Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

// Whether an accessible of `pid`'s windows has `wanted` as its name or within its text.
inline bool program_shows(pid_t pid, const std::string& wanted) {
  AtspiAccessible* found = program_accessible(pid, [&](AtspiAccessible* node) {
    return name_of(node) == wanted || text_of(node).find(wanted) != std::string::npos;
  });
  if (found != nullptr) g_object_unref(found);
  return found != nullptr;
}

// Presses the first accessible of `pid`'s windows that `test` accepts and that offers an action, as
// a screen reader does; true when it was pressed.
inline bool program_presses(pid_t pid, const std::function<bool(AtspiAccessible*)>& test) {
  AtspiAccessible* found = program_accessible(pid, [&](AtspiAccessible* node) {
    if (!test(node)) return false;
    AtspiAction* action = atspi_accessible_get_action_iface(node);
    if (action != nullptr) g_object_unref(action);
    return action != nullptr;
  });
  if (found == nullptr) return false;
  AtspiAction* action = atspi_accessible_get_action_iface(found);
  const bool pressed = atspi_action_do_action(action, 0, nullptr);
  g_object_unref(action);
  g_object_unref(found);
  return pressed;
}

// Presses the first accessible of `pid`'s windows named `wanted` that offers an action.
inline bool program_presses(pid_t pid, const std::string& wanted) {
  return program_presses(pid, [&](AtspiAccessible* node) { return name_of(node) == wanted; });
}

// Scrolls the first accessible of `pid`'s windows named `wanted` into view, as a screen reader
// moving to it does; true when it was asked to.
inline bool program_scrolls_to(pid_t pid, const std::string& wanted) {
  AtspiAccessible* found = program_accessible(pid, [&](AtspiAccessible* node) {
    AtspiComponent* component = name_of(node) == wanted ? atspi_accessible_get_component_iface(node) : nullptr;
    if (component != nullptr) g_object_unref(component);
    return component != nullptr;
  });
  if (found == nullptr) return false;
  AtspiComponent* component = atspi_accessible_get_component_iface(found);
  const bool scrolled = atspi_component_scroll_to(component, ATSPI_SCROLL_ANYWHERE, nullptr);
  g_object_unref(component);
  g_object_unref(found);
  return scrolled;
}

inline bool wait_shows(pid_t pid, const std::string& wanted) {
  for (int i = 0; i < 300; ++i) {
    if (program_shows(pid, wanted)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Ctrl and a letter typed on the keyboard into the window, which takes the focus first.
inline void press_ctrl(Display* display, ::Window window, KeySym letter) {
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L), key = XKeysymToKeycode(display, letter);
  XTestFakeKeyEvent(display, control, True, CurrentTime);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  XTestFakeKeyEvent(display, control, False, CurrentTime);
  XFlush(display);
}

// The on-screen extents of the first accessible of `pid`'s windows that `test` accepts and that has
// a place on the screen.
inline std::optional<AtspiRect> program_extents(pid_t pid, const std::function<bool(AtspiAccessible*)>& test) {
  std::optional<AtspiRect> found;
  AtspiAccessible* node = program_accessible(pid, [&](AtspiAccessible* candidate) {
    if (!test(candidate)) return false;
    AtspiComponent* component = atspi_accessible_get_component_iface(candidate);
    if (component == nullptr) return false;
    if (AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
      found = *rect;
      g_free(rect);
    }
    g_object_unref(component);
    return found.has_value();
  });
  if (node != nullptr) g_object_unref(node);
  return found;
}

// The on-screen extents of the first accessible of `pid`'s windows named `wanted` that has a
// place on the screen.
inline std::optional<AtspiRect> program_extents(pid_t pid, const std::string& wanted) {
  return program_extents(pid, [&](AtspiAccessible* candidate) { return name_of(candidate) == wanted; });
}

// Where the window's inside is on the screen.
inline XRectangle inside_of(Display* display, ::Window window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, window, &attributes);
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return {static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(attributes.width),
          static_cast<unsigned short>(attributes.height)};
}

using fakes::set_up_completely;

// The window's picture as it is now, saved as test-artifacts/NAME.png.
inline void save_window(Display* display, ::Window window, const std::string& name) {
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), window);
  ASSERT_NE(foreign, nullptr);
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(foreign, 0, 0, attributes.width, attributes.height);
  ASSERT_NE(picture, nullptr);
  EXPECT_TRUE(gdk_pixbuf_save(picture, (artifacts() / (name + ".png")).c_str(), "png", nullptr, nullptr));
  g_object_unref(picture);
  g_object_unref(foreign);
}

// A computer set up completely, with its private network and a sign-in session in the keychain
// (which goes with the test), the host controls `controls`.
class SignedInTest : public DesktopProgramTest {
 protected:
  void TearDown() override {
    if (auto entry = platform::keychain::open(session_account())) (void)(*entry)->remove();
  }
  static std::string session_account() { return "coordinator-session:" + build_constants::coordinator_base(); }
  void set_up_signed_in(fakes::FakeHostService& service, const std::string& controls) {
    set_up_completely(home(), service);
    service.on("GET", "/controls", fakes::HostServiceReply::json(200, controls));
    test_support::write_text(home() / ".quorl" / "host_app_network.json",
                             R"({"network_enrollment_host_id":"host_abc","network_enrollment_complete":true})");
    auto entry = platform::keychain::open(session_account());
    ASSERT_TRUE(entry) << entry.error();
    ASSERT_TRUE((*entry)->set(R"({"bearer_token":"vses_test"})"));
  }
  // Signed in, with the Agent on this computer learning and three reviewed lessons to list.
  void set_up_with_lessons(fakes::FakeHostService& service);
};

// A key typed into the window, which takes the focus first.
inline void press_key(Display* display, ::Window window, KeySym symbol) {
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  const KeyCode key = XKeysymToKeycode(display, symbol);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  XFlush(display);
}

inline bool has_state(AtspiAccessible* node, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(node);
  const bool has = states != nullptr && atspi_state_set_contains(states, state);
  if (states != nullptr) g_object_unref(states);
  return has;
}

// Whether `node` is what the page focused: the window, the page's document and the unnamed
// containers around it hold the focus too. (A group the page named, such as a question, holds it
// itself.)
inline bool holds_page_focus(AtspiAccessible* node) {
  const AtspiRole role = atspi_accessible_get_role(node, nullptr);
  return role != ATSPI_ROLE_FRAME && role != ATSPI_ROLE_DOCUMENT_WEB && role != ATSPI_ROLE_SCROLL_PANE &&
         role != ATSPI_ROLE_FILLER && (role != ATSPI_ROLE_PANEL || !name_of(node).empty()) &&
         has_state(node, ATSPI_STATE_FOCUSED);
}

// What holds the page's focus, as a screen reader hears it: its role and name.
inline std::optional<std::pair<std::string, std::string>> focused_in(pid_t pid) {
  AtspiAccessible* focused = program_accessible(pid, holds_page_focus);
  if (focused == nullptr) return std::nullopt;
  gchar* role = atspi_accessible_get_role_name(focused, nullptr);
  std::pair<std::string, std::string> out{role != nullptr ? role : "", name_of(focused)};
  g_free(role);
  g_object_unref(focused);
  return out;
}

// The host service's answer for this computer's Agent's lessons, one reviewed lesson a title.
inline std::string lesson_list(const std::vector<std::string>& titles) {
  std::string list;
  for (const auto& title : titles) {
    if (!list.empty()) list += ",";
    list +=
        R"({"id":")" + title + R"(","title":")" + title + R"(","status":"reviewed","started":1760000000,"events":3})";
  }
  return R"({"ok":true,"connected":true,"lessons":[)" + list +
         R"(],"ledger_days":[],"learning_ready":true,"health":{"ready":true}})";
}

inline void SignedInTest::set_up_with_lessons(fakes::FakeHostService& service) {
  ASSERT_NO_FATAL_FAILURE(set_up_signed_in(
      service, R"({"hostProfile":"personal","slotCapacity":1,"hostAgentEnabled":true,"apprenticeMode":"always"})"));
  service.on("GET", "/apprentice/lessons",
             fakes::HostServiceReply::json(200, lesson_list({"Invoices", "Receipts", "Payroll"})));
}

// What the page shows, as a screen reader reads it: whether a name or text holds `wanted`.
class Words {
 public:
  explicit Words(pid_t pid) {
    // Every name and text of the page's accessibles, read in one walk of its tree.
    any_application_of(pid, [&](AtspiAccessible* application) {
      visit_all(application, [&](AtspiAccessible* node) {
        for (auto word : {name_of(node), text_of(node)})
          if (!word.empty()) words_.push_back(std::move(word));
      });
      return false;
    });
  }
  bool has(std::string_view wanted) const {
    return std::ranges::any_of(words_, [&](const std::string& word) { return word.find(wanted) != word.npos; });
  }

 private:
  std::vector<std::string> words_;
};

// What holds the page's focus, with its text: role, name and text.
struct Focus {
  std::string role, name, text;
};

inline std::optional<Focus> focus_of(pid_t pid) {
  AtspiAccessible* focused = program_accessible(pid, holds_page_focus);
  if (focused == nullptr) return std::nullopt;
  Focus out;
  gchar* role = atspi_accessible_get_role_name(focused, nullptr);
  out.role = role != nullptr ? role : "";
  g_free(role);
  out.name = name_of(focused);
  if (AtspiText* text = atspi_accessible_get_text_iface(focused)) {
    if (gchar* content = atspi_text_get_text(text, 0, -1, nullptr)) {
      out.text = content;
      g_free(content);
    }
    g_object_unref(text);
  }
  g_object_unref(focused);
  return out;
}

// The focus once `test` accepts it, waited for up to 10 s; the last one seen otherwise.
inline std::optional<Focus> wait_focus(pid_t pid, const std::function<bool(const Focus&)>& test) {
  std::optional<Focus> focus;
  for (int i = 0; i < 100; ++i) {
    focus = focus_of(pid);
    if (focus && test(*focus)) break;
    std::this_thread::sleep_for(100ms);
  }
  return focus;
}

inline std::string describe(const std::optional<Focus>& focus) {
  return focus ? focus->role + " \"" + focus->name + "\" " + focus->text.substr(0, 80) : "nothing (the page's body)";
}

// Gives the keyboard focus to the first accessible named `wanted`, as a screen reader moves it.
inline bool grab(pid_t pid, const std::string& wanted) {
  AtspiAccessible* found = nullptr;
  for (int i = 0; i < 300 && found == nullptr; ++i) {
    found = program_accessible(pid, [&](AtspiAccessible* node) { return name_of(node) == wanted; });
    if (found == nullptr) std::this_thread::sleep_for(100ms);
  }
  if (found == nullptr) return false;
  AtspiComponent* component = atspi_accessible_get_component_iface(found);
  const bool grabbed = component != nullptr && atspi_component_grab_focus(component, nullptr);
  if (component != nullptr) g_object_unref(component);
  g_object_unref(found);
  return grabbed && wait_focus(pid, [&](const Focus& f) { return f.name == wanted; }).has_value();
}

// The program of a desktop with an XEmbed tray (so that closing the window only hides it), its
// window shown, read through the accessibility bus.
class ShownProgram {
 public:
  ShownProgram(const std::vector<std::pair<std::string, std::string>>& environment, const std::filesystem::path& home)
      : display_(gdk_x11_display_get_xdisplay(gdk_display_get_default())),
        accessibility_(start_accessibility_bus(display_)) {
    if (!accessibility_) return;
    atspi_init();
    app_.emplace(environment, home / "program-errors.txt");
  }
  // The pointer goes back to the screen's far corner, off every window: left over a window that a
  // later test maps where this one was, it would hover what lies under it.
  ~ShownProgram() {
    if (!pointed_) return;
    XTestFakeMotionEvent(display_, DefaultScreen(display_), DisplayWidth(display_, DefaultScreen(display_)) - 1,
                         DisplayHeight(display_, DefaultScreen(display_)) - 1, CurrentTime);
    XFlush(display_);
  }
  ShownProgram(const ShownProgram&) = delete;
  ShownProgram& operator=(const ShownProgram&) = delete;
  // Whether the tray took the icon and the window shows; the program's errors otherwise.
  testing::AssertionResult show() {
    if (!accessibility_) return testing::AssertionFailure() << accessibility_.error();
    if (!tray_.wait_docked()) return testing::AssertionFailure() << "the tray icon never asked to dock";
    if (!wait_for_instance(app_->pid())) return testing::AssertionFailure() << "the program never took launches";
    if (app_->launch_again() != 0) return testing::AssertionFailure() << "a second launch failed";
    window_ = wait_for_window(display_, app_->pid());
    if (!window_) return testing::AssertionFailure() << "the window never showed: " << app_->errors();
    return testing::AssertionSuccess();
  }
  testing::AssertionResult hide() {
    const Trap trap(display_);
    press_ctrl(display_, current(), XK_w);
    for (int i = 0; i < 300 && find_window(display_, app_->pid()); ++i) std::this_thread::sleep_for(50ms);
    if (find_window(display_, app_->pid())) return testing::AssertionFailure() << "Ctrl+W did not hide the window";
    return testing::AssertionSuccess();
  }
  pid_t pid() const { return app_->pid(); }
  bool shows(const std::string& wanted) const { return program_shows(app_->pid(), wanted); }
  // A key typed into the window, which takes the focus first.
  void key(KeySym symbol) {
    const Trap trap(display_);
    press_key(display_, current(), symbol);
  }
  // A press of the first mouse button at (x, y) inside the window.
  void click(int x, int y) {
    const Trap trap(display_);
    pointed_ = true;
    XRaiseWindow(display_, current());
    const XRectangle inside = inside_of(display_, current());
    XTestFakeMotionEvent(display_, DefaultScreen(display_), inside.x + x, inside.y + y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  }
  void save(const std::string& name) {
    const Trap trap(display_);
    save_window(display_, current(), name);
  }
  // The pointer moved to (x, y) inside the window, with no button pressed.
  void point(int x, int y) {
    const Trap trap(display_);
    pointed_ = true;
    const XRectangle inside = inside_of(display_, current());
    XTestFakeMotionEvent(display_, DefaultScreen(display_), inside.x + x, inside.y + y, CurrentTime);
    XFlush(display_);
  }
  // The window made `width` × `height`, as dragging its edge does; waited for.
  void resize(int width, int height) {
    const Trap trap(display_);
    XResizeWindow(display_, current(), width, height);
    XSync(display_, False);
    for (int i = 0; i < 100; ++i) {
      const XRectangle inside = inside_of(display_, current());
      if (inside.width == width && inside.height == height) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Ctrl and a letter typed into the window.
  void key_with_control(KeySym letter) {
    const Trap trap(display_);
    press_ctrl(display_, current(), letter);
  }
  // Where the window's inside is on the screen.
  XRectangle inside() {
    const Trap trap(display_);
    return inside_of(display_, current());
  }
  // The text on the clipboard as another program pastes it, once there is one (waited for 10 s).
  static std::string clipboard() {
    GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    for (int i = 0; i < 100; ++i) {
      if (gchar* text = gtk_clipboard_wait_for_text(board)) {
        std::string out = text;
        g_free(text);
        return out;
      }
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

 private:
  // The window on screen now: the toolkit may have put a new one in place of the one first seen.
  ::Window current() {
    if (auto shown = find_window(display_, app_->pid())) window_ = shown;
    return *window_;
  }
  // Errors of requests for a window that went away meanwhile are ignored, not fatal.
  struct Trap {
    explicit Trap(Display* display) : display(display) { gdk_x11_display_error_trap_push(gdk_display_get_default()); }
    ~Trap() {
      XSync(display, False);
      gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    }
    Display* display;
  };

  Display* display_;
  bool pointed_ = false;
  Result<process::Child> accessibility_;
  XEmbedTray tray_;
  std::optional<Program> app_;
  std::optional<::Window> window_;
};

}  // namespace desktop_program
