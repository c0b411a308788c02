// A confirmation that takes its button's place, in the real window with real keys: Return on
// "Forget everything" puts focus on the question that replaces it (never on the section's heading,
// from where the next Tab would reach a Discard that acts at once), Tab goes on to its answers, and
// "Keep" gives focus back to "Forget everything", with nothing forgotten.
#include <string>

#include "tests/app/shell_gtk/desktop_program.h"

namespace {

using namespace desktop_program;

constexpr const char* kQuestion = "This removes every recording and activity summaries from this computer.";

class ConfirmFocusTest : public SignedInTest {};

TEST_F(ConfirmFocusTest, ReturnOnForgetEverythingFocusesItsQuestionAndKeepGivesFocusBack) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  ASSERT_NO_FATAL_FAILURE(set_up_with_lessons(service));
  service.on("POST", "/apprentice/forget", fakes::HostServiceReply::json(200, R"({"ok":true})"));

  ShownProgram app(environment(), home());
  ASSERT_TRUE(app.show());
  const std::string advanced_row = "Advanced \u00b7 private network, workspace data, uninstall Open";
  ASSERT_TRUE(grab(app.pid(), advanced_row)) << "the dashboard's Advanced row never took the focus";
  app.key(XK_Return);
  ASSERT_TRUE(grab(app.pid(), "Forget everything")) << "the Advanced sheet offers no Forget everything";

  // Return opens the question, and focus is on it.
  app.key(XK_Return);
  auto focus = wait_focus(app.pid(), [](const Focus& f) { return f.name == kQuestion; });
  EXPECT_TRUE(focus && focus->name == kQuestion) << "focus after Return: " << describe(focus);
  // Tab goes on to its answers, not back up to a Discard.
  app.key(XK_Tab);
  focus = wait_focus(app.pid(), [](const Focus& f) { return f.name == "Forget"; });
  EXPECT_TRUE(focus && focus->name == "Forget") << "focus after Tab: " << describe(focus);
  app.key(XK_Tab);
  focus = wait_focus(app.pid(), [](const Focus& f) { return f.name == "Keep"; });
  ASSERT_TRUE(focus && focus->name == "Keep") << "focus after a second Tab: " << describe(focus);
  app.save("confirm-focus-question");

  // Keep closes the question and gives focus back to the button it replaced.
  app.key(XK_Return);
  focus = wait_focus(app.pid(), [](const Focus& f) { return f.name == "Forget everything"; });
  EXPECT_TRUE(focus && focus->name == "Forget everything" && focus->role == "push button")
      << "focus after Keep: " << describe(focus);
  EXPECT_FALSE(app.shows(kQuestion)) << "Keep left the question open";
  for (const auto& request : service.requests())
    EXPECT_NE(request.path, "/apprentice/forget") << "something was forgotten";
  app.save("confirm-focus-kept");
}

}  // namespace
