// The real program: its exit statuses, and starts on the test session's display: its window and
// page read as a screen reader does, with a screenshot (written to
// <build>/test-artifacts/desktop-smoke.png), its identity, its keys, and how closing the window
// goes with and without a tray.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "app/platform/keychain.h"
#include "common/build_constants.h"
#include "common/env.h"
#include "common/json.h"
#include "common/process.h"
#include "tests/fakes/host_service.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

// Brings in Xlib: after every other header of the project.
#include "tests/app/shell_gtk/desktop_program.h"

// Last: Xlib defines macros (None, Status, …) that clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <atspi/atspi.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

using namespace std::chrono_literals;
using namespace desktop_program;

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

TEST_F(DesktopProgramTest, StartsHiddenShowsItsPageOnTheLaunchCheckAndKeepsOneInstance) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  service.on("GET", "/desktop/permissions",
             fakes::HostServiceReply::json(200, R"({"helper_present":true,"screen":false,"accessibility":false})"));
  service.on("GET", "/controls", fakes::HostServiceReply::json(200, R"({"hostProfile":"personal","slotCapacity":1})"));
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  auto accessibility = start_accessibility_bus(display);
  ASSERT_TRUE(accessibility) << accessibility.error();
  ASSERT_LE(atspi_init(), 1);  // 1: an earlier test of this process started it

  // A desktop without a browser: the opener says so and fails.
  const auto bin = home() / "bin";
  std::filesystem::create_directories(bin);
  test_support::write_text(bin / "xdg-open",
                           "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  auto changes = environment();
  changes.emplace_back("PATH", bin.string() + ":" + env::var("PATH").value_or("/usr/bin:/bin"));
  Program app(changes, home() / "program-errors.txt");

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
  const auto window = wait_for_window(display, app.pid());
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
  const std::string status_line = "Mac Host service not running; 0 Agents here.";
  EXPECT_TRUE(wait_shows(app.pid(), status_line))
      << "the window does not show the dashboard's status line: " << status_line;

  // Nobody signed in and nothing installed: the first-run setup greets the owner, and its first
  // button leads on to the choice of what this computer does, whose action is in sight.
  const bool welcomed = wait_shows(app.pid(), "Give your Agents a home");
  ASSERT_TRUE(welcomed) << "the window does not show the first-run setup";
  EXPECT_TRUE(program_presses(app.pid(), "Set up this Mac")) << "the setup's first button could not be pressed";
  ASSERT_TRUE(wait_shows(app.pid(), "What should this Mac do?"))
      << "pressing \"Set up this Mac\" did not lead to the choice";
  const std::optional<AtspiRect> action = program_extents(app.pid(), "Continue");
  ASSERT_TRUE(action) << "the choice has no Continue button";
  const XRectangle inside = inside_of(display, *window);
  EXPECT_GE(action->y, inside.y);
  EXPECT_LE(action->y + action->height, inside.y + inside.height)
      << "Continue lies below the window's bottom edge at its default size";

  // Signing in on a desktop without a browser ends with the error instead of waiting for a
  // browser that never comes.
  EXPECT_TRUE(program_presses(app.pid(), "Continue"));
  ASSERT_TRUE(wait_shows(app.pid(), "First, connect your account"));
  EXPECT_TRUE(program_presses(app.pid(), "Continue with Google"));
  EXPECT_TRUE(wait_shows(app.pid(), "Sign-in didn\u2019t finish.")) << "the failed opener was not told";

  // A second launch hands over to the running instance and ends; the first keeps running.
  EXPECT_EQ(app.launch_again(), 0);
  EXPECT_EQ(::kill(app.pid(), 0), 0);
  EXPECT_EQ(app.exit_status(0s), std::nullopt) << "the first instance ended";

  // Ctrl+Q in the window quits, as the tray's Quit does.
  press_ctrl(display, *window, XK_q);
  EXPECT_EQ(app.exit_status(60s), 0) << "Ctrl+Q did not end the program";
}

// A copy of the program under another name is still the same application on the desktop: its
// window class, its name for screen readers and the folder of its pages' storage are the
// application's. It shows its window only once the page has drawn its first screen, and without a
// tray, closing that window ends the program.
TEST_F(DesktopProgramTest, ARenamedCopyKeepsItsIdentityWaitsForItsPageAndQuitsOnCloseWithoutATray) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  // The page's first screen waits for the host controls, which never come.
  service.on("GET", "/controls", fakes::HostServiceReply::hold());
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  auto accessibility = start_accessibility_bus(display);
  ASSERT_TRUE(accessibility) << accessibility.error();
  ASSERT_LE(atspi_init(), 1);  // 1: an earlier test of this process started it

  const auto renamed = home() / "renamed-host";
  std::error_code linked;
  std::filesystem::create_hard_link(VH_APP_BIN, renamed, linked);
  if (linked) std::filesystem::copy_file(VH_APP_BIN, renamed);
  Program app(environment(), home() / "program-errors.txt", renamed.string());
  // Asked to show as soon as it takes launches, before its page has loaded.
  ASSERT_TRUE(wait_for_instance(app.pid()));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(app.launch_again(), 0);
  ASSERT_TRUE(service.wait_for_requests(1, 60s));
  // Until the page asks for the controls it has drawn nothing: the window stays unmapped, unless
  // the wait's own limit has run out first (a loaded machine can take that long to get there).
  for (int i = 0; i < 600; ++i) {
    bool controls = false;
    for (const auto& request : service.requests()) controls = controls || request.path == "/controls";
    if (controls) break;
    std::this_thread::sleep_for(50ms);
  }
  if (find_window(display, app.pid())) {
    // 3 s: the shell's shortest limit on that wait.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 3s) << "the window showed before its page had drawn";
  }
  // A page that never settles still shows, a moment later.
  const auto window = wait_for_window(display, app.pid());
  ASSERT_TRUE(window) << "the main window never showed";

  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(display, *window, &hint));
  EXPECT_STREQ(hint.res_name, "Vantor Host");
  EXPECT_STREQ(hint.res_class, "Vantor Host");
  XFree(hint.res_name);
  XFree(hint.res_class);
  bool named = false;
  std::set<std::string> names;
  for (int i = 0; i < 100 && !named; ++i) {
    named = any_application_of(app.pid(), [&](AtspiAccessible* application) {
      gchar* name = atspi_accessible_get_name(application, nullptr);
      names.insert(name != nullptr ? name : "");
      const bool ours = name != nullptr && std::string(name) == "Vantor Host";
      g_free(name);
      return ours;
    });
    if (!named) std::this_thread::sleep_for(100ms);
  }
  std::string seen;
  for (const auto& name : names) seen += " \"" + name + "\"";
  EXPECT_TRUE(named) << "no accessible application of the program is named Vantor Host; seen:" << seen;
  const auto data = home() / ".local/share";
  EXPECT_TRUE(std::filesystem::exists(data / "quorl-host-app")) << "the pages' storage is not in its fixed folder";
  EXPECT_FALSE(std::filesystem::exists(data / "renamed-host"));

  // No status area here: closing the window ends the program.
  ask_to_close(display, *window);
  EXPECT_EQ(app.exit_status(60s), 0) << "closing the window without a tray did not end the program";
}

// Without a status area, nothing but the start itself can bring the window up: a start with
// setup complete shows it too.
TEST_F(DesktopProgramTest, WithoutATrayAStartWithSetupCompleteShowsTheWindow) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  set_up_completely(home(), service);
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  Program app(environment(), home() / "program-errors.txt");
  EXPECT_TRUE(wait_for_window(display, app.pid())) << "no window showed: " << app.errors();
  // The launch check saw the approved Lume: the start-up's Lume sync found it installed.
  EXPECT_NE(app.errors().find("Lume runtime sync: already installed"), std::string::npos) << app.errors();
}

// The share of pixels that differ between two pictures of one size.
double difference(GdkPixbuf* a, GdkPixbuf* b) {
  const int channels = gdk_pixbuf_get_n_channels(a), stride = gdk_pixbuf_get_rowstride(a);
  const int width = gdk_pixbuf_get_width(a), height = gdk_pixbuf_get_height(a);
  if (width != gdk_pixbuf_get_width(b) || height != gdk_pixbuf_get_height(b)) return 1;
  std::size_t differing = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      differing += std::memcmp(gdk_pixbuf_get_pixels(a) + y * stride + x * channels,
                               gdk_pixbuf_get_pixels(b) + y * stride + x * channels, 3) != 0;
  return static_cast<double>(differing) / (static_cast<double>(width) * height);
}

// The owner's first sight of the window is its page's first screen: from the moment the window
// maps, every frame shows that screen, in the light and the dark appearance alike. (A machine
// too loaded to paint the page in time may first show one blank of the page's own colour, never
// black, the toolkit's grey or an earlier screen.)
class FirstFrameTest : public DesktopProgramTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FirstFrameTest, TheWindowMapsWithItsFirstScreenAlreadyPainted) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  service.on("GET", "/controls", fakes::HostServiceReply::json(200, R"({"hostProfile":"personal","slotCapacity":1})"));
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  auto changes = environment();
  changes.emplace_back("GTK_THEME", GetParam());
  // Nothing is set up: the launch check shows the window, and the page opens on its welcome.
  Program app(changes, home() / "program-errors.txt");
  auto frames = frames_from_map(display, app.pid(), 20);
  ASSERT_FALSE(frames.empty()) << "the main window never showed";
  const std::string appearance = std::string(GetParam()).ends_with(":dark") ? "dark" : "light";
  EXPECT_TRUE(gdk_pixbuf_save(frames.front(), (artifacts() / ("first-frame-" + appearance + ".png")).c_str(), "png",
                              nullptr, nullptr));
  GdkPixbuf* last = frames.back();
  EXPECT_TRUE(
      gdk_pixbuf_save(last, (artifacts() / ("settled-frame-" + appearance + ".png")).c_str(), "png", nullptr, nullptr));
  ASSERT_EQ(classify(last), Frame::screen) << "the page never showed a screen";
  bool screen_seen = false, other_saved = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame frame = classify(frames[i]);
    EXPECT_NE(frame, Frame::unpainted) << "frame " << i << " after the window mapped is unpainted";
    if (frame == Frame::page_colour) {
      EXPECT_FALSE(screen_seen) << "frame " << i << " went blank again";
    }
    if (frame != Frame::screen) continue;
    screen_seen = true;
    // The first screen is the one that stays: no earlier screen shows on the way to it. The first
    // other screen is kept, to see which one it was.
    const bool same = difference(frames[i], last) < 0.02;
    EXPECT_TRUE(same) << "frame " << i << " shows another screen";
    if (!same && !other_saved) {
      other_saved = gdk_pixbuf_save(frames[i], (artifacts() / ("other-frame-" + appearance + ".png")).c_str(), "png",
                                    nullptr, nullptr);
    }
  }
  for (auto* frame : frames) g_object_unref(frame);
  EXPECT_TRUE(wait_shows(app.pid(), "Give your Agents a home"));
}

INSTANTIATE_TEST_SUITE_P(Appearances, FirstFrameTest, ::testing::Values("Adwaita", "Adwaita:dark"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Light" : "Dark"); });

// A signed-in computer, set up, whose earlier runtime-pack passes recorded failures (the packs
// cannot be checked on this platform): its dashboard asks for nothing that cannot work here, no
// failure card with a retry that can never succeed.
class SignedInDashboardTest : public SignedInTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SignedInDashboardTest, ShowsNoRuntimeFailureCard) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  ASSERT_NO_FATAL_FAILURE(
      set_up_signed_in(service, R"({"hostProfile":"personal","slotCapacity":1,"hostAgentEnabled":true})"));
  test_support::write_text(home() / ".quorl" / "llama" / "engines" / "exo" / "runtime-status.json",
                           R"({"engine":"exo","state":"error","release":"v1.0.71-vantor.3","archive_sha256":"",)"
                           R"("runtime_sha256":"","code_signing":"","team_id":"","detail":"codesign failed",)"
                           R"("updated_at":1765000000})");
  test_support::write_text(home() / ".quorl" / "training" / "runtime-status.json",
                           R"({"engine":"mlx-training","state":"error","release":"mlx-training-0.31.3-0.7.3-vantor.4",)"
                           R"("mlx_lm_version":"","mlx_vlm_version":"","archive_sha256":"","manifest_sha256":"",)"
                           R"("python_sha256":"","code_signing":"","team_id":"","detail":"codesign failed",)"
                           R"("updated_at":1765000000})");

  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  auto accessibility = start_accessibility_bus(display);
  ASSERT_TRUE(accessibility) << accessibility.error();
  ASSERT_LE(atspi_init(), 1);  // 1: an earlier test of this process started it
  auto changes = environment();
  changes.emplace_back("GTK_THEME", GetParam());
  Program app(changes, home() / "program-errors.txt");
  ASSERT_TRUE(wait_for_instance(app.pid()));
  EXPECT_EQ(app.launch_again(), 0);
  const auto window = wait_for_window(display, app.pid());
  ASSERT_TRUE(window) << "the main window never showed";
  // The dashboard's status sentence, read once the status is in: nothing needs attention (a
  // failed pack would add "; update needs attention"), and no failure card shows.
  ASSERT_TRUE(wait_shows(app.pid(), "Mac Host service running; 0 Agents here."));
  EXPECT_FALSE(program_shows(app.pid(), "Local compute runtime failed"));
  EXPECT_NE(app.errors().find("Host runtime-pack sync: local compute runtimes are not installed"), std::string::npos)
      << app.errors();
  save_window(display, *window,
              std::string("dashboard-") + (std::string(GetParam()).ends_with(":dark") ? "dark" : "light"));
}

INSTANTIATE_TEST_SUITE_P(Appearances, SignedInDashboardTest, ::testing::Values("Adwaita", "Adwaita:dark"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Light" : "Dark"); });

// A signed-in, set-up computer whose Agent on this computer recorded lessons: the Advanced sheet
// lists them below "Sign out". When a list read drops the lesson whose "Discard" has the focus,
// focus goes to the next row, and the Enter typed next (a real Return key) signs nobody out.
class RowRemovalTest : public SignedInTest {};

TEST_F(RowRemovalTest, EnterAfterAFocusedRowLeavesTheSheetSignsNobodyOut) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  ASSERT_NO_FATAL_FAILURE(set_up_with_lessons(service));

  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  auto accessibility = start_accessibility_bus(display);
  ASSERT_TRUE(accessibility) << accessibility.error();
  ASSERT_LE(atspi_init(), 1);  // 1: an earlier test of this process started it
  Program app(environment(), home() / "program-errors.txt");
  ASSERT_TRUE(wait_for_instance(app.pid()));
  EXPECT_EQ(app.launch_again(), 0);
  const auto window = wait_for_window(display, app.pid());
  ASSERT_TRUE(window) << "the main window never showed";
  XSetInputFocus(display, *window, RevertToParent, CurrentTime);
  XFlush(display);

  const auto named = [](const std::string& wanted, bool prefix = false) {
    return [wanted, prefix](AtspiAccessible* node) {
      const std::string name = name_of(node);
      return prefix ? name.starts_with(wanted) : name == wanted;
    };
  };
  const auto wait_for = [&](const std::function<bool(AtspiAccessible*)>& test) {
    for (int i = 0; i < 300; ++i) {
      if (AtspiAccessible* found = program_accessible(app.pid(), test)) return found;
      std::this_thread::sleep_for(100ms);
    }
    return static_cast<AtspiAccessible*>(nullptr);
  };
  AtspiAccessible* advanced = wait_for(named("Advanced · private network", true));
  ASSERT_NE(advanced, nullptr) << "the dashboard shows no Advanced row";
  AtspiAction* open = atspi_accessible_get_action_iface(advanced);
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(atspi_action_do_action(open, 0, nullptr));
  g_object_unref(open);
  g_object_unref(advanced);

  AtspiAccessible* sign_out = wait_for(named("Sign out"));
  ASSERT_NE(sign_out, nullptr) << "the Advanced sheet offers no Sign out";
  g_object_unref(sign_out);
  // A list read drops the focused row; then the Agent disconnects and its rows all go, with the
  // list and the button after it: each time the owner's next Return acts on nothing.
  const struct {
    const char* focused;
    fakes::HostServiceReply next;
  } reads[] = {
      {"Discard Receipts", fakes::HostServiceReply::json(200, lesson_list({"Invoices", "Payroll"}))},
      {"Discard Invoices", fakes::HostServiceReply::json(200, R"({"ok":false,"connected":false})")},
  };
  for (const auto& read : reads) {
    AtspiAccessible* discard = wait_for(named(read.focused));
    ASSERT_NE(discard, nullptr) << "the Advanced sheet does not list " << read.focused;
    AtspiComponent* component = atspi_accessible_get_component_iface(discard);
    ASSERT_NE(component, nullptr);
    EXPECT_TRUE(atspi_component_grab_focus(component, nullptr));
    g_object_unref(component);
    g_object_unref(discard);
    std::optional<std::pair<std::string, std::string>> focus;
    for (int i = 0; i < 100 && (focus = focused_in(app.pid()), !focus || focus->second != read.focused); ++i)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(focus && focus->second == read.focused) << read.focused << " never took the focus";

    service.on("GET", "/apprentice/lessons", read.next);
    for (int i = 0; i < 300 && program_shows(app.pid(), read.focused); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(program_shows(app.pid(), read.focused)) << "the list read never dropped " << read.focused;
    for (int i = 0; i < 100 && (focus = focused_in(app.pid()), !focus || focus->second == read.focused); ++i)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(focus) << "nothing holds the focus after " << read.focused << " left";
    EXPECT_NE(focus->first, "push button") << "focus went to the control " << focus->second;
    EXPECT_NE(focus->second, "Sign out");
    press_key(display, *window, XK_Return);
  }
  // Escape closes the sheet: once it is gone, the Returns before it were handled too.
  press_key(display, *window, XK_Escape);
  for (int i = 0; i < 300 && program_shows(app.pid(), "Recordings on this computer"); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(program_shows(app.pid(), "Recordings on this computer")) << "Escape did not close the sheet";

  // Still signed in: the session is kept, and Sign out waits in the sheet, idle and enabled.
  auto kept = platform::keychain::open(session_account());
  ASSERT_TRUE(kept);
  const auto session = (*kept)->read();
  ASSERT_TRUE(session && *session) << "the Return signed the owner out";
  advanced = wait_for(named("Advanced · private network", true));
  ASSERT_NE(advanced, nullptr);
  open = atspi_accessible_get_action_iface(advanced);
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(atspi_action_do_action(open, 0, nullptr));
  g_object_unref(open);
  g_object_unref(advanced);
  sign_out = wait_for(named("Sign out"));
  ASSERT_NE(sign_out, nullptr) << "Sign out is gone: the owner was signed out";
  EXPECT_TRUE(has_state(sign_out, ATSPI_STATE_ENABLED));
  EXPECT_FALSE(has_state(sign_out, ATSPI_STATE_BUSY)) << "Sign out is running: the Return pressed it";
  g_object_unref(sign_out);
  save_window(display, *window, "row-removal-advanced");
}

// A desktop whose status area is an XEmbed tray: the tray icon docks there without GDK
// complaining, and because it is shown, closing the window (or Ctrl+W) only hides it.
TEST_F(DesktopProgramTest, WithAnXEmbedTrayTheIconDocksQuietlyAndClosingOnlyHides) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XEmbedTray tray;
  Program app(environment(), home() / "program-errors.txt");
  ASSERT_TRUE(tray.wait_docked()) << "the tray icon never asked to dock";

  ASSERT_TRUE(wait_for_instance(app.pid()));
  // Nothing is set up, so the launch check shows the window on its own: it must have done so
  // before the close, or its show would come after it.
  auto window = wait_for_window(display, app.pid());
  ASSERT_TRUE(window) << "the launch check never showed the window";
  EXPECT_EQ(app.launch_again(), 0);
  window = wait_for_window(display, app.pid());
  ASSERT_TRUE(window) << "the main window never showed";
  ask_to_close(display, *window);
  for (int i = 0; i < 300 && find_window(display, app.pid()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(find_window(display, app.pid())) << "closing did not hide the window";
  EXPECT_EQ(app.exit_status(0s), std::nullopt) << "closing the window ended the program although a tray shows it";

  EXPECT_EQ(app.launch_again(), 0);
  window = wait_for_window(display, app.pid());
  ASSERT_TRUE(window);
  press_ctrl(display, *window, XK_w);
  for (int i = 0; i < 300 && find_window(display, app.pid()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(find_window(display, app.pid())) << "Ctrl+W did not close the window";
  EXPECT_EQ(app.exit_status(0s), std::nullopt);

  EXPECT_EQ(app.errors().find("Gdk-CRITICAL"), std::string::npos) << app.errors();
}

}  // namespace
