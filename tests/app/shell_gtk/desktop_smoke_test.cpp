// The real program: its exit statuses, and one start on the test session's display with a
// screenshot of its window (written to <build>/test-artifacts/desktop-smoke.png).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "common/json.h"
#include "common/process.h"
#include "tests/fakes/host_service.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

// Last: Xlib defines macros (None, Status, …) that clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

extern char** environ;

namespace {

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

TEST_F(DesktopProgramTest, ExitStatusesOfBothModes) {
  auto out = run({"--cell-supervisor"});
  EXPECT_EQ(out.exit_code, 64);
  EXPECT_EQ(out.err, "--cell-supervisor requires an absolute config path\n");

  out = run({"--cell-supervisor", "/etc/vantor/cell.json", "ignored", "too"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "Customer Cell supervisor failed: the service supplied an unexpected Customer Cell config path\n");

  // Any other first argument is the desktop; without a display it cannot start.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--cell-supervisor=/etc/vantor/cell.json"}, {"x", "--cell-supervisor", "/c"}}) {
    out = run(args, {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(out.exit_code, 101) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(out.err, "error while running quorl-host: cannot open the display\n");
  }
  // Each failed start left the crash record for the next start to report; the supervisor's
  // failures are its own messages, not crashes.
  const auto record = json_text::parse(test_support::read_text(home() / ".quorl" / "host_app_panic.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["count"], 3);
  EXPECT_FALSE(std::filesystem::exists(home() / ".quorl" / "cell_supervisor_panic.json"));
}

// The process that owns a top-level window, from the _NET_WM_PID that GTK sets on it.
std::optional<pid_t> owner_of(Display* display, ::Window window) {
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
// same display show windows of that title too: only the one of `pid` counts.
std::optional<::Window> find_window(Display* display, pid_t pid) {
  ::Window root_return, parent, *children = nullptr;
  unsigned count = 0;
  std::optional<::Window> found;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes;
      if (XFetchName(display, children[i], &name) && name != nullptr) {
        if (std::string(name) == "Vantor Host" && owner_of(display, children[i]) == pid &&
            XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
          found = children[i];
        XFree(name);
      }
    }
  }
  if (children != nullptr) XFree(children);
  // A window that went away while it was looked at is simply not found.
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  return found;
}

// The pixels of the largest picture in the window's _NET_WM_ICON (width, height, then the
// pixels, for each picture), 0 without one.
std::size_t icon_pixels(Display* display, ::Window window) {
  const Atom icon_atom = XInternAtom(display, "_NET_WM_ICON", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::size_t largest = 0;
  if (XGetWindowProperty(display, window, icon_atom, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long at = 0; at + 2 <= count;) {
      const std::size_t pixels = values[at] * values[at + 1];
      if (pixels == 0 || at + 2 + pixels > count) break;
      largest = std::max(largest, pixels);
      at += 2 + pixels;
    }
  }
  if (data != nullptr) XFree(data);
  return largest;
}

std::size_t distinct_colours(GdkPixbuf* picture) {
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
std::set<pid_t> family(pid_t root) {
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

// Whether an accessible below `node` has `wanted` as its name or its text.
bool shows_text(AtspiAccessible* node, const std::string& wanted, int depth) {
  if (node == nullptr || depth > 60) return false;
  bool found = false;
  if (gchar* name = atspi_accessible_get_name(node, nullptr)) {
    found = wanted == name;
    g_free(name);
  }
  if (!found) {
    if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
      if (gchar* content = atspi_text_get_text(text, 0, -1, nullptr)) {
        found = std::string(content).find(wanted) != std::string::npos;
        g_free(content);
      }
      g_object_unref(text);
    }
  }
  const gint count = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < count && !found; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    found = shows_text(child, wanted, depth + 1);
    if (child != nullptr) g_object_unref(child);
  }
  return found;
}

// Whether `test` holds for the accessible application of one of `pid`'s processes (its page
// included). Other tests on the same display show the page too: only the processes of `pid` count.
bool any_application_of(pid_t pid, const std::function<bool(AtspiAccessible*)>& test) {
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

// Whether the accessible tree of `pid`'s windows shows `wanted`.
bool program_shows(pid_t pid, const std::string& wanted) {
  return any_application_of(pid, [&](AtspiAccessible* application) { return shows_text(application, wanted, 0); });
}

// Presses the first accessible below `node` named `wanted` that offers an action, as a screen
// reader does; true when it was pressed.
bool press_named(AtspiAccessible* node, const std::string& wanted, int depth) {
  if (node == nullptr || depth > 60) return false;
  bool pressed = false;
  gchar* name = atspi_accessible_get_name(node, nullptr);
  if (name != nullptr && wanted == name) {
    if (AtspiAction* action = atspi_accessible_get_action_iface(node)) {
      pressed = atspi_action_do_action(action, 0, nullptr);
      g_object_unref(action);
    }
  }
  g_free(name);
  const gint count = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < count && !pressed; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    pressed = press_named(child, wanted, depth + 1);
    if (child != nullptr) g_object_unref(child);
  }
  return pressed;
}

bool program_presses(pid_t pid, const std::string& wanted) {
  return any_application_of(pid, [&](AtspiAccessible* application) { return press_named(application, wanted, 0); });
}

TEST_F(DesktopProgramTest, StartsHiddenShowsItsPageOnTheLaunchCheckAndKeepsOneInstance) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  service.on("GET", "/desktop/permissions",
             fakes::HostServiceReply::json(200, R"({"helper_present":true,"screen":false,"accessibility":false})"));
  service.on("GET", "/controls", fakes::HostServiceReply::json(200, R"({"hostProfile":"personal","slotCapacity":1})"));

  // The accessibility bus, so that what the page shows can be read as text. Its launcher
  // publishes the bus on the display's root window.
  std::vector<std::string> our_environment;
  for (char** e = environ; *e != nullptr; ++e) our_environment.emplace_back(*e);
  auto accessibility =
      process::start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, {.env = our_environment});
  ASSERT_TRUE(accessibility) << accessibility.error();
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  const auto bus_published = [&] {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "AT_SPI_BUS", False), 0, 1024, False,
                       AnyPropertyType, &type, &format, &count, &after, &data);
    if (data != nullptr) XFree(data);
    return count > 0;
  };
  for (int i = 0; i < 300 && !bus_published(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(bus_published()) << "the accessibility bus did not start";

  // Our environment with the program's own folders in place of ours.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : environment()) vars[name] = value;
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : vars) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    char* argv[] = {const_cast<char*>(VH_APP_BIN), nullptr};
    ::execve(VH_APP_BIN, argv, envp.data());
    ::_exit(127);
  }
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int status;
      ::waitpid(pid, &status, 0);
    }
  } stop{app};

  // The page reads the host controls through the router as soon as it runs (nothing else asks
  // for them): the request reaching the host service proves page, bridge, router and handler.
  const auto page_asked = [&] {
    for (const auto& request : service.requests())
      if (request.method == "GET" && request.path == "/controls") return true;
    return false;
  };
  for (int i = 0; i < 600 && !page_asked(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(page_asked()) << "the page never called the back end";

  // Setup is incomplete (no host id), so the launch check shows the window after its second look.
  std::optional<::Window> window;
  for (int i = 0; i < 300 && !(window = find_window(display, app)); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(window) << "the main window never showed";
  EXPECT_GT(icon_pixels(display, *window), 0u) << "the window carries no icon";

  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(display, *window, &attributes));
  EXPECT_EQ(attributes.width, 520);
  EXPECT_EQ(attributes.height, 760);
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), *window);
  ASSERT_NE(foreign, nullptr);
  GdkPixbuf* picture = nullptr;
  // The page paints soon after showing (on a loaded machine, many seconds later): header, text and
  // error card give many colours.
  for (int i = 0; i < 600; ++i) {
    if (picture != nullptr) g_object_unref(picture);
    picture = gdk_pixbuf_get_from_window(foreign, 0, 0, attributes.width, attributes.height);
    if (picture != nullptr && distinct_colours(picture) > 50) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(picture, nullptr);
  const auto artifacts = std::filesystem::path(VH_BINARY_DIR) / "test-artifacts";
  std::filesystem::create_directories(artifacts);
  EXPECT_TRUE(gdk_pixbuf_save(picture, (artifacts / "desktop-smoke.png").c_str(), "png", nullptr, nullptr));
  EXPECT_GT(distinct_colours(picture), 50u) << "the window shows no rendered page";
  g_object_unref(picture);
  g_object_unref(foreign);

  // The page is the dashboard, reading its words as a screen reader does: its status line tells
  // what the back end said of this computer (no host service answers here).
  ASSERT_EQ(atspi_init(), 0);
  const std::string status_line = "Mac Host service not running; 0 Agents here.";
  bool dashboard_shown = false;
  for (int i = 0; i < 300 && !(dashboard_shown = program_shows(app, status_line)); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(dashboard_shown) << "the window does not show the dashboard's status line: " << status_line;

  // Nobody signed in and nothing installed: the first-run setup greets the owner, and its first
  // button leads on to the choice of what this computer does.
  bool welcomed = false;
  for (int i = 0; i < 300 && !(welcomed = program_shows(app, "Give your Agents a home")); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(welcomed) << "the window does not show the first-run setup";
  if (welcomed) {
    EXPECT_TRUE(program_presses(app, "Set up this Mac")) << "the setup's first button could not be pressed";
    bool choosing = false;
    for (int i = 0; i < 300 && !(choosing = program_shows(app, "What should this Mac do?")); ++i)
      std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(choosing) << "pressing \"Set up this Mac\" did not lead to the choice";
  }

  // A second launch hands over to the running instance and ends; the first keeps running.
  const auto second = run({});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(::kill(app, 0), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(app, &status, WNOHANG), 0) << "the first instance ended";
}

}  // namespace
