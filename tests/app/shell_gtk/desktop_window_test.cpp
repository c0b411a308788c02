// The program's main window over its life on the test session's display: read by an accessibility
// client once shown, shown again after a while hidden; and destroyed by another program, on a
// display of its own with and without a window manager.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "tests/fakes/host_service.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

// Brings in Xlib: after every other header of the project.
#include "tests/app/shell_gtk/desktop_program.h"
// A display of the test's own, with or without a window manager (Xlib too).
#include "tests/app/shell_gtk/managed_desktop.h"
#include "tests/helper/x_session.h"

namespace {

using namespace std::chrono_literals;
using namespace desktop_program;

// What GLib and GTK print when a call breaks their rules: a sign of an object used after it went.
bool has_critical(const std::string& errors) { return errors.find("CRITICAL") != std::string::npos; }

// Reads everything a screen reader asks of each accessible below `node`: name, role, states,
// attributes, where it sits in its parent, its parent, and its children. Answers how many it read.
std::size_t read_all(AtspiAccessible* node) {
  std::size_t read = 0;
  visit_all(node, [&](AtspiAccessible* each) {
    ++read;
    g_free(atspi_accessible_get_name(each, nullptr));
    g_free(atspi_accessible_get_role_name(each, nullptr));
    if (AtspiStateSet* states = atspi_accessible_get_state_set(each)) g_object_unref(states);
    if (GHashTable* attributes = atspi_accessible_get_attributes(each, nullptr)) g_hash_table_unref(attributes);
    (void)atspi_accessible_get_index_in_parent(each, nullptr);
    if (AtspiAccessible* parent = atspi_accessible_get_parent(each, nullptr)) {
      g_free(atspi_accessible_get_name(parent, nullptr));
      (void)atspi_accessible_get_child_count(parent, nullptr);
      g_object_unref(parent);
    }
  });
  return read;
}

class WindowLifeTest : public DesktopProgramTest {};

// A screen reader reads the application from its start, before and after the first show: the page
// moving into its window leaves nothing behind for it to reach.
TEST_F(WindowLifeTest, AnAccessibilityClientReadsTheShownWindowWithoutACritical) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  auto accessibility = start_accessibility_bus(display);
  ASSERT_TRUE(accessibility) << accessibility.error();
  ASSERT_LE(atspi_init(), 1);  // 1: an earlier test of this process started it
  Program app(environment(), home() / "program-errors.txt");
  // Read while the window waits for its page, so that the page's accessible is made offscreen.
  std::optional<::Window> window;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !(window = find_window(display, app.pid())) && std::chrono::steady_clock::now() < end;) {
    any_application_of(app.pid(), [](AtspiAccessible* application) { return read_all(application) == 0; });
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(window) << "the main window never showed";
  // Once shown, the tree holds the page: read it whole, a few times, as a screen reader does.
  std::size_t read = 0;
  for (int i = 0; i < 300 && read < 20; ++i) {
    any_application_of(app.pid(), [&](AtspiAccessible* application) {
      read = read_all(application);
      return true;
    });
    if (read < 20) std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(read, 20u) << "the page never showed in the accessibility tree";
  for (int i = 0; i < 3; ++i)
    any_application_of(app.pid(), [](AtspiAccessible* application) { return read_all(application) == 0; });
  // Each read was answered, so what the program said while answering it is in its log.
  EXPECT_FALSE(has_critical(app.errors())) << app.errors();
}

// A window hidden long enough for WebKit to let go of its painting shows again only once its page
// is painted again: from the moment it maps it shows the page's screen, not its colour alone while
// WebKit paints anew.
TEST_F(WindowLifeTest, AWindowShownAgainAfterAWhileHiddenMapsWithItsScreenPainted) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XEmbedTray tray;
  Program app(environment(), home() / "program-errors.txt");
  ASSERT_TRUE(tray.wait_docked()) << "the tray icon never asked to dock";
  ASSERT_TRUE(wait_for_instance(app.pid()));
  // Nothing is set up: the launch check shows the window, with its screen.
  auto frames = frames_from_map(display, app.pid(), 3);
  ASSERT_FALSE(frames.empty()) << "the main window never showed";
  const bool first_screen = classify(frames.back()) == Frame::screen;
  for (auto* frame : frames) g_object_unref(frame);
  ASSERT_TRUE(first_screen) << "the page never showed a screen";

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto window = find_window(display, app.pid());
    ASSERT_TRUE(window);
    ask_to_close(display, *window);
    for (int i = 0; i < 300 && find_window(display, app.pid()); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(find_window(display, app.pid())) << "closing did not hide the window";
    // The time hidden is what this test is about: WebKit drops a hidden view's painting after
    // about two seconds.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(app.launch_again(), 0);
    frames = frames_from_map(display, app.pid(), 5);
    ASSERT_FALSE(frames.empty()) << "the window did not show again";
    // Between the map and GTK's first drawing the X server shows the window's background, the
    // page's colour: one grab may land there, as on the first show, however loaded the machine.
    std::size_t blank = 0;
    bool screen_seen = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Frame frame = classify(frames[i]);
      EXPECT_NE(frame, Frame::unpainted) << "frame " << i << " after the window mapped again is unpainted";
      if (frame == Frame::page_colour) {
        ++blank;
        EXPECT_FALSE(screen_seen) << "frame " << i << " went blank again";
      }
      screen_seen = screen_seen || frame == Frame::screen;
    }
    EXPECT_LE(blank, 1u) << "the window showed the page's colour alone for " << blank << " frames of 50 ms";
    if (!frames.empty() && classify(frames.front()) != Frame::screen)
      gdk_pixbuf_save(frames.front(), (artifacts() / "shown-again-first-frame.png").c_str(), "png", nullptr, nullptr);
    for (auto* frame : frames) g_object_unref(frame);
  }
  EXPECT_FALSE(has_critical(app.errors())) << app.errors();
}

// Another program destroying the window (a client's XDestroyWindow) leaves nothing that could show
// it again: the program ends as a close without a tray ends it, with status 0 and without a GLib
// or GDK complaint, on a display of its own without a window manager and under openbox, at the
// moment the window maps, a while after, and while it is hidden to the tray. Each case runs a few
// times: what GTK and WebKit are doing when the window goes differs from run to run.
enum class Moment { as_it_maps, a_while_after, hidden };

struct Destruction {
  bool window_manager;
  Moment moment;
  friend void PrintTo(const Destruction& destruction, std::ostream* out) {
    *out << (destruction.window_manager ? "under openbox, " : "without a window manager, ")
         << (destruction.moment == Moment::as_it_maps      ? "as it maps"
             : destruction.moment == Moment::a_while_after ? "a while after it showed"
                                                           : "hidden to the tray");
  }
};

class WindowDestroyedTest : public DesktopProgramTest, public ::testing::WithParamInterface<Destruction> {};

TEST_P(WindowDestroyedTest, EndsTheProgramCleanly) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const auto [window_manager, moment] = GetParam();
  helper_test::XSession session(window_manager);
  Display* display = session.display();
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    fakes::FakeHostService service;
    std::optional<XEmbedTray> tray;
    if (moment == Moment::hidden) tray.emplace(session.name().c_str());
    auto changes = environment();
    changes.emplace_back("DISPLAY", session.name());
    Program app(changes, home() / ("errors-" + std::to_string(run) + ".txt"));
    if (tray) {
      ASSERT_TRUE(tray->wait_docked()) << "the tray icon never asked to dock";
    }
    // Nothing is set up: the launch check shows the window.
    const auto window = wait_for_window(display, app.pid());
    ASSERT_TRUE(window) << "the main window never showed";
    if (moment == Moment::a_while_after) std::this_thread::sleep_for(1s);
    if (moment == Moment::hidden) {
      // Answered on the program's main loop once it has heard of the tray, so the close hides.
      EXPECT_EQ(app.launch_again(), 0);
      ask_to_close(display, *window);
      for (int i = 0; i < 300 && find_window(display, app.pid()); ++i) std::this_thread::sleep_for(20ms);
      ASSERT_FALSE(find_window(display, app.pid())) << "closing did not hide the window";
    }
    XDestroyWindow(display, *window);
    XFlush(display);
    EXPECT_EQ(app.exit_status(60s), 0) << "the program did not end well without its window: " << app.errors();
    EXPECT_FALSE(has_critical(app.errors())) << app.errors();
    EXPECT_EQ(app.errors().find("X Window System error"), std::string::npos) << app.errors();
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, WindowDestroyedTest,
                         ::testing::Values(Destruction{false, Moment::as_it_maps},
                                           Destruction{false, Moment::a_while_after},
                                           Destruction{false, Moment::hidden}, Destruction{true, Moment::as_it_maps},
                                           Destruction{true, Moment::a_while_after}, Destruction{true, Moment::hidden}),
                         [](const auto& info) {
                           const Moment moment = info.param.moment;
                           return std::string(info.param.window_manager ? "Openbox" : "NoWindowManager") +
                                  (moment == Moment::as_it_maps      ? "AsItMaps"
                                   : moment == Moment::a_while_after ? "AWhileAfter"
                                                                     : "Hidden");
                         });

// The program's top-level window that is a question over another of its windows (a dialog,
// transient for it) once one is on screen, searched down to the window manager's frames.
std::optional<::Window> find_question(Display* display, ::Window parent, pid_t pid, int depth = 0) {
  ::Window root_return, parent_return, *children = nullptr;
  unsigned count = 0;
  std::optional<::Window> found;
  if (XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      ::Window over = 0;
      XWindowAttributes attributes{};
      if (owner_of(display, children[i]) == pid && XGetTransientForHint(display, children[i], &over) &&
          XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
        found = children[i];
      else if (depth < 2)
        found = find_question(display, children[i], pid, depth + 1);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::optional<::Window> wait_for_question(Display* display, pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    auto found = find_question(display, DefaultRootWindow(display), pid);
    XSync(display, False);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    if (found) return found;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// A native question destroyed by another program (a client's XDestroyWindow) is declined, as the
// window manager's close of it is: the program goes on, its window with it, and the question can
// be asked again. The question here is the one a copy started from an installer asks of the
// installed copy that runs.
class QuestionDestroyedTest : public DesktopProgramTest {};

TEST_F(QuestionDestroyedTest, IsDeclinedAndTheProgramGoesOn) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const auto copy = [&](const std::filesystem::path& bundle) {
    const auto executable = bundle / "Contents" / "MacOS" / "quorl-host-app";
    std::filesystem::create_directories(executable.parent_path());
    std::filesystem::copy_file(VH_APP_BIN, executable);
    return executable;
  };
  const auto installed = copy(home() / "Applications" / "Vantor Host.app");
  const auto from_installer = copy(home() / "AppTranslocation" / "A1B2" / "Vantor Host.app");
  fakes::FakeHostService service;
  ManagedDesktop desktop;
  const auto changes = desktop.environment(environment());
  Program app(changes, home() / "program-errors.txt", installed.string());
  ASSERT_TRUE(desktop.tray_docked()) << "the tray icon never asked to dock";
  ASSERT_TRUE(wait_for_window(desktop.display(), app.pid())) << "the launch check never showed the window";
  const auto launch_from_installer = [&] {
    auto out = process::run({from_installer.string()}, {.env_set = changes, .time_limit = 60s});
    return out && out->exit_code == 0;
  };

  ASSERT_TRUE(launch_from_installer());
  const auto question = wait_for_question(desktop.display(), app.pid());
  ASSERT_TRUE(question) << "the copy from the installer was not asked about: " << app.errors();
  XDestroyWindow(desktop.display(), *question);
  XFlush(desktop.display());
  EXPECT_EQ(app.exit_status(3s), std::nullopt) << "the program ended with its question: " << app.errors();
  ASSERT_TRUE(find_window(desktop.display(), app.pid())) << "the window went with the question";

  // Declined, the question is asked again at the next start from the installer, and the window
  // manager's close of it declines it too.
  ASSERT_TRUE(launch_from_installer());
  const auto again = wait_for_question(desktop.display(), app.pid());
  ASSERT_TRUE(again) << "the question was not asked again: " << app.errors();
  ask_to_close(desktop.display(), *again);
  EXPECT_EQ(app.exit_status(3s), std::nullopt) << "the program ended with its question: " << app.errors();
  EXPECT_TRUE(find_window(desktop.display(), app.pid()));
  EXPECT_FALSE(has_critical(app.errors())) << app.errors();
}

// WebKit's page process can end on its own (a crash, the kernel's out-of-memory killer): the page
// is loaded again in a new process and reads its state afresh, as on a first show, while the
// window holds the page's colour; a page process that keeps ending gets a screen that says so.
class PageProcessTest : public DesktopProgramTest {
 protected:
  void SetUp() override {
    VH_SKIP_UNLESS_PRIVATE_SESSION();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  // Starts the program on the desktop, nothing set up: the launch check shows the window, which
  // is waited for until it shows the page's screen. Answers its page process.
  std::optional<pid_t> start_shown(ManagedDesktop& desktop) {
    app_.emplace(desktop.environment(environment()), home() / "program-errors.txt");
    EXPECT_TRUE(desktop.tray_docked()) << "the tray icon never asked to dock";
    const auto frames = desktop.frames_from_map(app_->pid(), 3);
    const bool screen = !frames.empty() && classify(frames.back()) == Frame::screen;
    for (auto* frame : frames) g_object_unref(frame);
    EXPECT_TRUE(screen) << "the page never showed its screen: " << app_->errors();
    if (!screen) return std::nullopt;
    return page_process(app_->pid(), 0ms);
  }

  fakes::FakeHostService service_;
  std::optional<Program> app_;
};

TEST_F(PageProcessTest, EndingWhileTheWindowShowsBringsThePageBackInANewProcess) {
  ManagedDesktop desktop;
  const auto first = start_shown(desktop);
  ASSERT_TRUE(first) << "no page process runs";
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  // Every 50 ms until the page is back: its colour while it is away, never the ended page's
  // picture for good, and never anything but the page's colour or a screen.
  std::optional<pid_t> next;
  bool colour_seen = false, back = false;
  std::size_t unpainted = 0;
  for (const auto end = std::chrono::steady_clock::now() + 60s; !back && std::chrono::steady_clock::now() < end;) {
    const auto seen = desktop.frame(app_->pid(), unpainted == 0 ? "page-process-ended-unpainted" : "");
    ASSERT_TRUE(seen) << "the window went away: " << app_->errors();
    unpainted += *seen == Frame::unpainted;
    colour_seen = colour_seen || *seen == Frame::page_colour;
    if (!next) next = page_process(app_->pid(), 0ms, first);
    back = next && colour_seen && *seen == Frame::screen;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(next) << "no page process was started again";
  EXPECT_TRUE(colour_seen) << "the window kept the ended page's picture";
  EXPECT_TRUE(back) << "the page never came back";
  EXPECT_EQ(unpainted, 0u) << "frames after the page process ended were neither the page's colour nor its screen";
  EXPECT_FALSE(has_critical(app_->errors())) << app_->errors();
}

TEST_F(PageProcessTest, EndingWhileTheWindowIsHiddenStartsANewOneAndTheNextShowHasItsScreen) {
  ManagedDesktop desktop;
  const auto first = start_shown(desktop);
  ASSERT_TRUE(first) << "no page process runs";
  // Answered once the program has heard of the tray, so that closing hides.
  EXPECT_EQ(app_->launch_again(), 0);
  ask_to_close(desktop.display(), *find_window(desktop.display(), app_->pid()));
  for (int i = 0; i < 300 && find_window(desktop.display(), app_->pid()); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(find_window(desktop.display(), app_->pid())) << "closing did not hide the window";

  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  EXPECT_TRUE(page_process(app_->pid(), 60s, first)) << "no page process was started again for the hidden window";
  EXPECT_EQ(app_->launch_again(), 0);
  const auto frames = desktop.frames_from_map(app_->pid(), 5);
  ASSERT_FALSE(frames.empty()) << "the window did not show again";
  EXPECT_EQ(classify(frames.back()), Frame::screen) << "the page never showed its screen";
  std::size_t blank = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame frame = classify(frames[i]);
    if (frame == Frame::unpainted)
      gdk_pixbuf_save(frames[i], (artifacts() / "page-process-ended-hidden.png").c_str(), "png", nullptr, nullptr);
    EXPECT_NE(frame, Frame::unpainted) << "frame " << i << " after the window mapped again is unpainted";
    blank += frame == Frame::page_colour;
  }
  // The moment between the map and the first drawing may show the page's colour once.
  EXPECT_LE(blank, 1u) << "the window showed the page's colour alone for " << blank << " frames of 50 ms";
  for (auto* frame : frames) g_object_unref(frame);
  EXPECT_FALSE(has_critical(app_->errors())) << app_->errors();
}

TEST_F(PageProcessTest, APageProcessThatEndsThreeTimesInAMinuteGetsAScreenThatSaysSoAndAWayToTryAgain) {
  ManagedDesktop desktop;
  ASSERT_TRUE(desktop.start_accessibility());
  auto page = start_shown(desktop);
  ASSERT_TRUE(page) << "no page process runs";
  for (int end = 1; end <= 3; ++end) {
    SCOPED_TRACE(end);
    ASSERT_EQ(::kill(*page, SIGKILL), 0);
    if (end == 3) break;
    // The next one is ended once its page is back on screen. (WebKit itself ends the program when
    // a page process it is still starting ends.)
    const auto next = page_process(app_->pid(), 60s, page);
    ASSERT_TRUE(next) << "no page process was started again: " << app_->errors();
    page = next;
    bool colour_seen = false, back = false;
    for (int i = 0; i < 1200 && !back; ++i) {
      const auto seen = desktop.frame(app_->pid());
      colour_seen = colour_seen || seen == Frame::page_colour;
      back = colour_seen && seen == Frame::screen;
      if (!back) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(back) << "the page never came back: " << app_->errors();
  }
  EXPECT_TRUE(wait_shows(app_->pid(), "Try Again")) << "no screen said the page keeps ending";
  EXPECT_TRUE(program_shows(app_->pid(), "The page stopped working"));
  EXPECT_FALSE(page_process(app_->pid(), 3s, page)) << "the page was started again on its own a fourth time";
  const auto frame = desktop.frame(app_->pid(), "page-process-ends-again");
  EXPECT_TRUE(frame && *frame != Frame::unpainted) << "the window went away or holds the toolkit's colour";

  // Trying again loads the page in a new process, and its screen takes the place of the message.
  ASSERT_TRUE(program_presses(app_->pid(), "Try Again"));
  EXPECT_TRUE(page_process(app_->pid(), 60s, page)) << "trying again started no page process";
  bool back = false;
  for (int i = 0; i < 600 && !back; ++i) {
    back = desktop.frame(app_->pid()) == Frame::screen && !program_shows(app_->pid(), "Try Again");
    if (!back) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(back) << "the page did not come back after trying again";
  EXPECT_FALSE(has_critical(app_->errors())) << app_->errors();
}

}  // namespace
