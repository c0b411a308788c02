// How long a window asked to show waits for its page on a starved machine: a page that went quiet
// and is slow to paint is waited for until it settles; one that keeps changing shows the screen it
// painted once the settle limit passes; only one that has painted nothing and makes no progress
// shows in its colour alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "app/platform/gtk/gtk_shell.h"
#include "app/platform/page_host.h"
#include "common/clock.h"
#include "tests/app/platform_gtk/main_loop.h"
#include "tests/app/platform_gtk/quiet_pages.h"
#include "tests/support/fake_clock.h"
#include "tests/support/skip.h"

namespace {

using namespace std::chrono_literals;
using platform_gtk_test::spin_until;

// One page that asks nothing, with `body` in its body. Once loaded it is starved: its thread does
// nothing of its own for `starved_ms` (as on a machine whose other processes take every core; -1:
// for good, its process at work all along), then, with `keeps_changing`, changes its document
// every 50 ms for good.
class StarvedPages final : public platform_gtk_test::QuietPages {
 public:
  StarvedPages(std::string body, int starved_ms, bool keeps_changing)
      : body_(std::move(body)), starved_ms_(starved_ms), keeps_changing_(keeps_changing) {}

  Result<platform::page_host::Asset> serve(std::string_view) override {
    return platform::page_host::Asset{
        "<!doctype html><head><meta name=\"theme-color\" content=\"#1a2b3c\"></head><body>" + body_ + "</body>",
        "text/html", "default-src 'self'"};
  }
  platform::page_host::WindowLook window_look(std::string_view) override {
    return {.title = "Starved", .width = 300, .height = 200};
  }
  std::string product_name() override { return "Starved"; }
  std::string channel() override { return "starved"; }
  std::string page_script() override {
    // The loop runs in a task after the load has ended, so that the shell sees the page loaded.
    std::string script = "addEventListener('load', () => setTimeout(() => { const end = performance.now() + " +
                         (starved_ms_ < 0 ? std::string("Infinity") : std::to_string(starved_ms_)) +
                         "; while (performance.now() < end) {}";
    if (keeps_changing_) script += " setInterval(() => { document.body.dataset.tick = performance.now(); }, 50);";
    return script + " }, 0));";
  }

 private:
  std::string body_;
  int starved_ms_;
  bool keeps_changing_;
};

TEST(GtkShellSettling, AStarvedPageShowsItsOwnScreenAndOnlyAStuckBlankOneShowsItsColour) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  using platform::shell::GtkShell;
  // What the window shows when it must show blank.
  enum class Blank {
    never,       // the page paints its screen first
    stuck,       // nothing painted, no progress: in the page's colour after kLoadLimit
    working_on,  // nothing painted, its process at work: kLoadLimit waited out, blank at kWorkLimit
  };
  const struct {
    const char* name;
    const char* body;
    int starved_ms;
    bool keeps_changing;
    Blank blank;
    bool dark = false;  // the desktop prefers a dark theme
  } cases[] = {{"quiet, slow to paint", "first screen", 4000, false, Blank::never},
               {"changing for good", "first screen", 4000, true, Blank::never},
               {"nothing painted, no progress", "", 0, false, Blank::stuck},
               {"nothing painted, at work for good", "", -1, false, Blank::working_on},
               {"nothing painted, at work for good, dark desktop", "", -1, false, Blank::working_on, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", c.dark, nullptr);
    clocks::FakeClock clock(false);
    clocks::ScopedClock scoped(clock);
    StarvedPages pages(c.body, c.starved_ms, c.keeps_changing);
    {
      GtkShell shell(nullptr, pages,
                     GtkShell::Options{.ephemeral = true, .light_background = "#123456", .dark_background = "#654321"});
      shell.create_main_window();
      shell.show_window(platform::shell::kMainWindow);
      ASSERT_TRUE(
          spin_until([&] { return !webkit_web_view_is_loading(shell.web_view(platform::shell::kMainWindow)); }));
      // The settle limit passes while the page is starved.
      clock.advance(GtkShell::kSettleLimit);
      GtkWidget* main = shell.window(platform::shell::kMainWindow);
      if (c.blank != Blank::never) {
        spin_until([] { return false; }, 400ms);
        EXPECT_FALSE(gtk_widget_get_visible(main)) << "a page that may still paint showed blank";
        // No progress for kLoadLimit: the window shows in the page's colour alone. A page whose
        // process is at work is waited for until kWorkLimit: samples of it follow one another
        // while it answers no look, as it began to before the first of them on a busy machine.
        if (c.blank == Blank::working_on)
          for (int i = 0; i < 3; ++i) {
            spin_until([] { return false; }, 600ms);
            clock.advance(GtkShell::kWorkSample);
          }
        clock.advance(GtkShell::kLoadLimit);
        if (c.blank == Blank::working_on) {
          spin_until([] { return false; }, 600ms);
          clock.advance(GtkShell::kWorkSample);
          spin_until([] { return false; }, 600ms);
          EXPECT_FALSE(gtk_widget_get_visible(main)) << "a page still at work showed blank";
          clock.advance(GtkShell::kWorkLimit);
        }
        ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(main); }, 60s)) << "the window never showed";
        EXPECT_FALSE(shell.page_drawn(platform::shell::kMainWindow));
        // A page too busy to say its colour: the window and the view hold the desktop theme's.
        if (c.blank == Blank::working_on) {
          GdkRGBA under{};
          webkit_web_view_get_background_color(shell.web_view(platform::shell::kMainWindow), &under);
          // #123456 or #654321, as WebKit keeps it
          EXPECT_EQ(std::lround(under.red * 255), c.dark ? 0x65 : 0x12);
          EXPECT_EQ(std::lround(under.green * 255), c.dark ? 0x43 : 0x34);
          EXPECT_EQ(std::lround(under.blue * 255), c.dark ? 0x21 : 0x56);
        }
        // The page moves in as it is, kBlankLimit after the window showed.
        clock.advance(GtkShell::kBlankLimit);
        EXPECT_TRUE(spin_until([&] { return shell.page_drawn(platform::shell::kMainWindow); }, 60s));
      } else {
        ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(main); }, 60s)) << "the window never showed";
        EXPECT_TRUE(shell.page_drawn(platform::shell::kMainWindow)) << "the window showed without its screen";
      }
    }
    spin_until([] { return false; }, 50ms);
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

}  // namespace
