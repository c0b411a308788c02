// "Forget everything" answered with "Forget", in the real window with real keys: once the lessons
// are forgotten, focus is back on "Forget everything" (enabled again by then), not on the
// section's heading, where the next Tab would go on from the top of the recordings.
#include <string>

#include "tests/app/shell_gtk/desktop_program.h"

namespace {

using namespace desktop_program;

class ForgetFocusTest : public SignedInTest {};

TEST_F(ForgetFocusTest, AFinishedForgetGivesFocusBackToForgetEverything) {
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
  app.key(XK_Return);
  auto focus = wait_focus(app.pid(), [](const Focus& f) { return f.name.starts_with("This removes every recording"); });
  ASSERT_TRUE(focus && focus->name.starts_with("This removes every recording")) << describe(focus);
  app.key(XK_Tab);
  focus = wait_focus(app.pid(), [](const Focus& f) { return f.name == "Forget"; });
  ASSERT_TRUE(focus && focus->name == "Forget") << "focus after Tab: " << describe(focus);

  app.key(XK_Return);
  bool forgotten = false;
  for (int i = 0; i < 100 && !forgotten; ++i) {
    for (const auto& request : service.requests()) forgotten = forgotten || request.path == "/apprentice/forget";
    if (!forgotten) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(forgotten) << "nothing was forgotten";
  focus = wait_focus(app.pid(), [](const Focus& f) { return f.name == "Forget everything"; });
  EXPECT_TRUE(focus && focus->name == "Forget everything" && focus->role == "push button")
      << "focus after Forget: " << describe(focus);
  app.save("forget-focus");
}

}  // namespace
