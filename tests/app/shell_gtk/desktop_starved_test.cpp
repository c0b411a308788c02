// The real program's window shown on a starved machine, first and again after a while hidden: the
// program and its WebKit processes held to two processors that busy processes keep loaded. From
// the moment the window maps, the X server shows the page's own screen: at most the first frame
// may be blank, in the page's colour, and never the toolkit's grey or black.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/host_service.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

// Brings in Xlib: after every other header of the project.
#include "tests/app/shell_gtk/desktop_program.h"
#include "tests/app/shell_gtk/managed_desktop.h"

namespace {

using namespace std::chrono_literals;
using namespace desktop_program;

// The last two processors this test may use: the program is held to them.
std::vector<int> two_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  std::vector<int> cpus;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && cpus.size() < 2; --cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.insert(cpus.begin(), cpu);
  return cpus.size() == 2 ? cpus : std::vector<int>{};
}

// Processes that keep `cpus` busy for as long as this lives, `each` of them on every processor;
// stopped by their process ids (and with this process, should it end first).
class Busy {
 public:
  Busy(const std::vector<int>& cpus, int each) {
    for (const int cpu : cpus) {
      for (int i = 0; i < each; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::prctl(PR_SET_PDEATHSIG, SIGKILL);
          cpu_set_t set;
          CPU_ZERO(&set);
          CPU_SET(cpu, &set);
          ::sched_setaffinity(0, sizeof set, &set);
          volatile unsigned long spin = 0;
          for (;;) {
            spin = spin + 1;
          }
        }
        if (pid > 0) pids_.push_back(pid);
      }
    }
  }
  ~Busy() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// How hard the two processors are kept busy: busy processes on each.
struct Load {
  int each;
  friend void PrintTo(const Load& load, std::ostream* out) { *out << load.each << " busy processes a processor"; }
};

// The frames of a show, from the moment the window mapped: anything before the page's screen is
// blank in the page's colour, and that for one frame of 50 ms at most (the moment between the map
// and the program's first drawing). The first frame that is not the screen is kept, to look at.
void expect_screen_from_map(const std::vector<GdkPixbuf*>& frames, const std::string& name) {
  ASSERT_FALSE(frames.empty()) << "the main window never showed";
  ASSERT_EQ(classify(frames.back()), Frame::screen) << "the page never showed a screen";
  std::size_t blank = 0;
  for (std::size_t i = 0; i < frames.size() && classify(frames[i]) != Frame::screen; ++i) {
    const Frame frame = classify(frames[i]);
    EXPECT_NE(frame, Frame::unpainted) << "frame " << i << " after the window mapped is neither the page's screen "
                                       << "nor its colour";
    if (frame == Frame::page_colour) ++blank;
    if (i == 0 || frame == Frame::unpainted)
      gdk_pixbuf_save(frames[i], (artifacts() / (name + ".png")).c_str(), "png", nullptr, nullptr);
  }
  EXPECT_LE(blank, 1u) << "the window showed the page's colour alone for " << blank << " frames of 50 ms";
}

class TwoProcessorsTest : public DesktopProgramTest {
 protected:
  void SetUp() override {
    VH_SKIP_UNLESS_PRIVATE_SESSION();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    cpus_ = two_processors();
    if (cpus_.empty()) GTEST_SKIP() << "this test may not use two processors of its own";
    display_ = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  }

  std::vector<int> cpus_;  // the program's, which busy processes keep loaded
  Display* display_ = nullptr;
};

class StarvedShowTest : public TwoProcessorsTest, public ::testing::WithParamInterface<Load> {};

TEST_P(StarvedShowTest, TheWindowFirstMapsWithThePagesOwnScreen) {
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    fakes::FakeHostService service;
    service.on("GET", "/controls",
               fakes::HostServiceReply::json(200, R"({"hostProfile":"personal","slotCapacity":1})"));
    const Busy busy(cpus_, GetParam().each);
    // Nothing is set up: the launch check shows the window, and the page opens on its welcome.
    Program app(environment(), home() / ("errors-" + std::to_string(run) + ".txt"), VH_APP_BIN, cpus_);
    const auto frames = frames_from_map(display_, app.pid(), 5);
    expect_screen_from_map(frames, "starved-first-show-" + std::to_string(GetParam().each));
    for (auto* frame : frames) g_object_unref(frame);
  }
}

// Hidden long enough for WebKit to let go of its painting, the window is painted anew before it
// shows again: on a starved machine too, it maps with its screen.
TEST_P(StarvedShowTest, TheWindowShownAgainMapsWithThePagesOwnScreen) {
  fakes::FakeHostService service;
  service.on("GET", "/controls", fakes::HostServiceReply::json(200, R"({"hostProfile":"personal","slotCapacity":1})"));
  XEmbedTray tray;
  Program app(environment(), home() / "program-errors.txt", VH_APP_BIN, cpus_);
  ASSERT_TRUE(tray.wait_docked()) << "the tray icon never asked to dock";
  auto window = wait_for_window(display_, app.pid());
  ASSERT_TRUE(window) << "the launch check never showed the window";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Answered once the program has heard of the tray, so that closing hides.
    EXPECT_EQ(app.launch_again(), 0);
    window = find_window(display_, app.pid());
    ASSERT_TRUE(window);
    ask_to_close(display_, *window);
    for (int i = 0; i < 300 && find_window(display_, app.pid()); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(find_window(display_, app.pid())) << "closing did not hide the window";
    const Busy busy(cpus_, GetParam().each);
    // WebKit drops a hidden view's painting after about two seconds.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(app.launch_again(), 0);
    const auto frames = frames_from_map(display_, app.pid(), 5);
    expect_screen_from_map(frames, "starved-show-again-" + std::to_string(GetParam().each));
    for (auto* frame : frames) g_object_unref(frame);
  }
  EXPECT_EQ(app.errors().find("CRITICAL"), std::string::npos) << app.errors();
}

// The program's WebKit page process, once it has started (up to a minute).
std::optional<pid_t> page_process_of(pid_t program) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    for (const pid_t pid : family(program))
      if (test_support::read_text("/proc/" + std::to_string(pid) + "/comm").starts_with("WebKitWebProces")) return pid;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// A page process that does nothing at all (stopped as it starts, as one deadlocked would be): the
// window shows after the load limit in the page's colour, though the page never said it, and
// never in the toolkit's; the page's screen follows once the process goes on.
TEST_F(TwoProcessorsTest, APageProcessThatDoesNothingShowsThePagesColourUntilItsScreen) {
  fakes::FakeHostService service;
  service.on("GET", "/controls", fakes::HostServiceReply::json(200, R"({"hostProfile":"personal","slotCapacity":1})"));
  Program app(environment(), home() / "program-errors.txt", VH_APP_BIN, cpus_);
  const auto page = page_process_of(app.pid());
  ASSERT_TRUE(page) << "the program started no page process";
  ASSERT_EQ(::kill(*page, SIGSTOP), 0);
  // Going on a while after the window showed blank, as a page process held up by something else.
  const bool shown = wait_for_window(display_, app.pid()).has_value();
  std::thread go_on([&] {
    std::this_thread::sleep_for(3s);
    ::kill(*page, SIGCONT);
  });
  const auto frames = frames_from_map(display_, app.pid(), 5);
  go_on.join();
  ASSERT_TRUE(shown) << "the main window never showed";
  ASSERT_FALSE(frames.empty()) << "the main window never showed";
  EXPECT_EQ(classify(frames.front()), Frame::page_colour) << "the window showed before its page, not in its colour";
  ASSERT_EQ(classify(frames.back()), Frame::screen) << "the page never showed its screen";
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (classify(frames[i]) == Frame::unpainted) {
      gdk_pixbuf_save(frames[i], (artifacts() / "stopped-page-process.png").c_str(), "png", nullptr, nullptr);
      ADD_FAILURE() << "frame " << i << " after the window mapped is neither the page's screen nor its colour";
      break;
    }
  for (auto* frame : frames) g_object_unref(frame);
}

// Whether every pixel of the picture is the colour 0xRRGGBB.
bool all_of_colour(GdkPixbuf* picture, std::uint32_t colour) {
  const int channels = gdk_pixbuf_get_n_channels(picture), stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  for (int y = 0; y < gdk_pixbuf_get_height(picture); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(picture); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]) != colour) return false;
    }
  return true;
}

// The desktop's appearance, chosen as GTK_THEME chooses it, and the page's colour in it.
struct Appearance {
  const char* theme;
  std::uint32_t colour;
  friend void PrintTo(const Appearance& appearance, std::ostream* out) { *out << "GTK_THEME=" << appearance.theme; }
};

// A page stuck before it paints (its process stopped as it starts, as one held up would be), on a
// desktop with a window manager and a tray: the window shows after the load limit in the page's
// colour for the desktop's appearance, read as GTK reads it, and keeps that colour, past the
// blank limit too, until the page paints its screen.
class StuckPageTest : public DesktopProgramTest, public ::testing::WithParamInterface<Appearance> {};

TEST_P(StuckPageTest, TheWindowKeepsThePagesColourForTheDesktopUntilThePagePaints) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  ManagedDesktop desktop;
  auto changes = desktop.environment(environment());
  changes.emplace_back("GTK_THEME", GetParam().theme);
  // Nothing is set up: the launch check asks for the window.
  Program app(changes, home() / "program-errors.txt");
  const auto page = page_process_of(app.pid());
  ASSERT_TRUE(page) << "the program started no page process";
  ASSERT_EQ(::kill(*page, SIGSTOP), 0);
  const auto window = wait_for_window(desktop.display(), app.pid());
  // Stopped for the blank limit (10 s) and 3 s more from the moment the window showed.
  const auto go_on_at = std::chrono::steady_clock::now() + 13s;
  if (!window) ::kill(*page, SIGCONT);
  ASSERT_TRUE(window) << "the window never showed";
  ASSERT_TRUE(desktop.tray_docked());
  std::size_t frames = 0, other = 0;
  while (std::chrono::steady_clock::now() < go_on_at) {
    if (GdkPixbuf* frame = desktop.grab(*window)) {
      ++frames;
      if (!all_of_colour(frame, GetParam().colour) && other++ == 0)
        gdk_pixbuf_save(frame, (artifacts() / (std::string("stuck-page-") + GetParam().theme + ".png")).c_str(), "png",
                        nullptr, nullptr);
      g_object_unref(frame);
    }
    std::this_thread::sleep_for(100ms);
  }
  ::kill(*page, SIGCONT);
  EXPECT_GT(frames, 50u);
  EXPECT_EQ(other, 0u) << other << " of " << frames << " frames of the stuck page were not the page's colour";
  bool screen = false;
  for (int i = 0; i < 600 && !screen; ++i) {
    screen = desktop.frame(app.pid()) == Frame::screen;
    if (!screen) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(screen) << "the page never showed its screen once it went on";
}

INSTANTIATE_TEST_SUITE_P(Appearances, StuckPageTest,
                         ::testing::Values(Appearance{"Adwaita", 0xf8f5ee}, Appearance{"Adwaita:dark", 0x191c1a}),
                         [](const auto& info) { return std::string(info.index == 0 ? "Light" : "Dark"); });

INSTANTIATE_TEST_SUITE_P(Loads, StarvedShowTest, ::testing::Values(Load{4}, Load{12}),
                         [](const auto& info) { return "Busy" + std::to_string(info.param.each) + "AProcessor"; });

}  // namespace
