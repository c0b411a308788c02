// How long a window asked to show waits for its page on a starved machine: the settle limit gives
// up on a page that keeps changing, not on one that went quiet and is slow to paint.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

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

// One page that asks nothing. Once loaded it is starved: its thread does nothing of its own for
// `starved_ms` (as on a machine whose other processes take every core), then, with `keeps_changing`,
// changes its document every 50 ms for good.
class StarvedPages final : public platform_gtk_test::QuietPages {
 public:
  StarvedPages(int starved_ms, bool keeps_changing) : starved_ms_(starved_ms), keeps_changing_(keeps_changing) {}

  Result<platform::page_host::Asset> serve(std::string_view) override {
    return platform::page_host::Asset{
        "<!doctype html><head><meta name=\"theme-color\" content=\"#1a2b3c\"></head><body>first screen</body>",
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
                         std::to_string(starved_ms_) + "; while (performance.now() < end) {}";
    if (keeps_changing_) script += " setInterval(() => { document.body.dataset.tick = performance.now(); }, 50);";
    return script + " }, 0));";
  }

 private:
  int starved_ms_;
  bool keeps_changing_;
};

TEST(GtkShellSettling, TheSettleLimitGivesUpOnlyOnAPageThatKeepsChanging) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const struct {
    const char* name;
    bool keeps_changing;
    bool drawn_when_shown;  // else it shows in the page's colour, its page moving in later
  } cases[] = {{"quiet, slow to paint", false, true}, {"changing for good", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clocks::FakeClock clock(false);
    clocks::ScopedClock scoped(clock);
    StarvedPages pages(4000, c.keeps_changing);
    {
      platform::shell::GtkShell shell(nullptr, pages, platform::shell::GtkShell::Options{.ephemeral = true});
      shell.create_main_window();
      shell.show_window(platform::shell::kMainWindow);
      ASSERT_TRUE(
          spin_until([&] { return !webkit_web_view_is_loading(shell.web_view(platform::shell::kMainWindow)); }));
      // The settle limit passes while the page is starved.
      clock.advance(platform::shell::GtkShell::kSettleLimit);
      GtkWidget* main = shell.window(platform::shell::kMainWindow);
      ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(main); }, 60s)) << "the window never showed";
      EXPECT_EQ(shell.page_drawn(platform::shell::kMainWindow), c.drawn_when_shown);
      if (!c.drawn_when_shown) {
        // The fallback: the page moves in as it is, kBlankLimit after the window showed.
        clock.advance(platform::shell::GtkShell::kBlankLimit);
        EXPECT_TRUE(spin_until([&] { return shell.page_drawn(platform::shell::kMainWindow); }, 60s));
      }
    }
    spin_until([] { return false; }, 50ms);
  }
}

}  // namespace
