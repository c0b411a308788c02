// A signed-in Mac whose settings file was cut short, in the real window: "Set up this Mac again"
// sets the file aside and fails (the coordinator cannot be reached from the test session), and a
// second attempt fails too, with no file left to move. Where the first one put the file stays on
// the page beside the second failure; dismissing the note starts nothing: no setup takes the
// window, and the Account card offers to set the Mac up when the owner asks.
#include <chrono>
#include <string>

#include "tests/app/shell_gtk/desktop_program.h"

namespace {

using namespace desktop_program;

bool first_run_in_view(const Words& page) {
  return page.has("What should this Mac do?") || page.has("Set up Vantor Host") || page.has("Give your Agents a home");
}

// Waits up to a minute for `test` to accept the page; the setup taking the window fails at once.
bool wait_page(pid_t pid, const std::function<bool(const Words&)>& test) {
  for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    const Words page(pid);
    if (first_run_in_view(page)) return false;
    if (test(page)) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

class RepairNoteTest : public SignedInTest {};

TEST_F(RepairNoteTest, ASecondFailureKeepsWhereTheFileWentAndDismissingStartsNothing) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  ASSERT_NO_FATAL_FAILURE(
      set_up_signed_in(service, R"({"hostProfile":"personal","slotCapacity":1,"hostAgentEnabled":true})"));
  const auto settings = home() / ".quorl" / "host_daemon.json";
  test_support::write_text(settings, R"({"host_id":"host_abc","api_k)");

  ShownProgram app(environment(), home());
  ASSERT_TRUE(app.show());
  ASSERT_TRUE(wait_page(app.pid(), [](const Words& page) { return page.has("Host settings can\u2019t be read"); }));
  ASSERT_TRUE(program_presses(app.pid(), "Set up this Mac again"));
  const std::string kept =
      "the refused host settings file was kept aside unchanged as " + settings.string() + ".refused-";
  ASSERT_TRUE(wait_page(app.pid(), [&](const Words& page) {
    return page.has("Setting up this Mac again didn\u2019t finish") && page.has(kept);
  })) << "the first failure is not in view";

  // Again: the second attempt moves nothing, and its own words say nothing of the file.
  ASSERT_TRUE(program_presses(app.pid(), "Set up this Mac again"));
  const std::string named = "Vantor Host kept the settings file it couldn\u2019t read aside, unchanged, as " +
                            settings.string() + ".refused-";
  EXPECT_TRUE(wait_page(app.pid(), [&](const Words& page) { return !page.has(kept) && page.has(named); }))
      << "where the file went is no longer said";
  app.save("repair-note-second-failure");

  // Dismissed: for longer than the page's reads take, nothing takes the window, and the Account
  // card offers to set the Mac up.
  ASSERT_TRUE(program_presses(app.pid(), "Dismiss"));
  for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    ASSERT_FALSE(first_run_in_view(Words(app.pid()))) << "the setup took over once the note was dismissed";
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_FALSE(app.shows("Setting up this Mac again didn\u2019t finish"));
  EXPECT_TRUE(app.shows("Set up this Mac"));
  app.save("repair-note-dismissed");
}

}  // namespace
