// A toast that stands when its sheet closes, in the real window (WebKitGTK under Xvfb, the built
// program): a refused Save in "Computers for Agents" brings a toast, with the dashboard behind the
// sheet scrolled so that one of its controls lies where that toast stands; the sheet closes with
// Escape, with its close button or with a press outside, and from then on no control of the
// dashboard, pressable again once the sheet has gone, lies under the toast; at the window's
// narrowest and at its first size.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/shell_gtk/desktop_program.h"
#include "tests/app/shell_gtk/desktop_toasts.h"

namespace {

using namespace desktop_program;
using namespace desktop_toasts;

// The first accessible of `pid`'s windows named `wanted` with a place on the screen, with a
// reference the caller drops; null when there is none.
AtspiAccessible* placed(pid_t pid, const std::string& wanted) {
  return program_accessible(pid, [&](AtspiAccessible* node) {
    AtspiComponent* component = name_of(node) == wanted ? atspi_accessible_get_component_iface(node) : nullptr;
    if (component != nullptr) g_object_unref(component);
    return component != nullptr;
  });
}

// Where the text of the toasts lies on the screen, while one shows.
std::optional<AtspiRect> toast_text(pid_t pid) {
  std::optional<AtspiRect> found;
  any_application_of(pid, [&](AtspiAccessible* application) {
    std::vector<std::pair<std::string, AtspiRect>> controls;
    AtspiAccessible* toasts = nullptr;
    gather(application, controls, toasts);
    if (toasts != nullptr) {
      if (AtspiText* text = atspi_accessible_get_text_iface(toasts)) {
        const gint length = atspi_text_get_character_count(text, nullptr);
        if (AtspiRect* all = atspi_text_get_range_extents(text, 0, length, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
          if (all->height > 0) found = *all;
          g_free(all);
        }
        g_object_unref(text);
      }
      g_object_unref(toasts);
    }
    return false;
  });
  return found;
}

// The controls of the page whose place on the screen meets the toasts' text, by name; "no toast"
// when none shows.
std::vector<std::string> under_toast_text(pid_t pid) {
  const auto toast = toast_text(pid);
  if (!toast) return {"no toast"};
  std::vector<std::string> out;
  any_application_of(pid, [&](AtspiAccessible* application) {
    std::vector<std::pair<std::string, AtspiRect>> controls;
    AtspiAccessible* toasts = nullptr;
    gather(application, controls, toasts);
    if (toasts != nullptr) g_object_unref(toasts);
    for (const auto& [name, r] : controls)
      if (r.x < toast->x + toast->width && toast->x < r.x + r.width && r.y < toast->y + toast->height &&
          toast->y < r.y + r.height)
        out.push_back(name);
    return false;
  });
  return out;
}

enum class Closing { escape, close_button, press_outside };

class ToastSheetTest : public SignedInTest, public ::testing::WithParamInterface<std::pair<int, Closing>> {
 protected:
  // Opens "Computers for Agents", presses its Save (refused), and waits for the toast; the pointer
  // then leaves the toasts alone (on them it would spread them out, which places them anew).
  testing::AssertionResult toast_in_sheet(ShownProgram& app) {
    const auto opened = [&](AtspiAccessible* node) { return name_of(node).starts_with("Computers for Agents"); };
    for (int i = 0; i < 300 && !program_presses(app.pid(), opened); ++i) std::this_thread::sleep_for(100ms);
    if (!wait_shows(app.pid(), "Agent computers on this Mac"))
      return testing::AssertionFailure() << "the sheet never opened";
    if (!program_scrolls_to(app.pid(), "Save")) return testing::AssertionFailure() << "no Save";
    std::this_thread::sleep_for(500ms);
    const auto save = program_extents(app.pid(), "Save");
    if (!save) return testing::AssertionFailure() << "Save is not on the screen";
    const auto inside = app.inside();
    app.click(save->x - inside.x + save->width / 2, save->y - inside.y + save->height / 2);
    for (int i = 0; i < 100 && !toast_text(app.pid()); ++i) std::this_thread::sleep_for(100ms);
    if (!toast_text(app.pid())) return testing::AssertionFailure() << "the refused Save brought no toast";
    app.point(inside.width - 4, inside.height / 2);
    return testing::AssertionSuccess();
  }
  void close_sheet(ShownProgram& app, Closing closing) {
    switch (closing) {
      case Closing::escape: app.key(XK_Escape); break;
      case Closing::close_button: ASSERT_TRUE(program_presses(app.pid(), "Close")); break;
      case Closing::press_outside: app.click(app.inside().width - 8, 8); break;
    }
    for (int i = 0; i < 100 && app.shows("Agent computers on this Mac"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(app.shows("Agent computers on this Mac")) << "the sheet did not close";
  }
};

TEST_P(ToastSheetTest, NoControlLiesUnderAToastOnceItsSheetCloses) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  ASSERT_NO_FATAL_FAILURE(
      set_up_signed_in(service, R"({"hostProfile":"personal","slotCapacity":1,"hostAgentEnabled":true})"));
  service.on("POST", "/controls",
             fakes::HostServiceReply::json(
                 409, R"({"error":"conflict","detail":"The controls changed on this computer meanwhile, so nothing )"
                      R"(was saved. Read them again and choose Save once more."})"));

  ShownProgram app(environment(), home());
  ASSERT_TRUE(app.show());
  const auto [width, closing] = GetParam();
  if (width > 0) app.resize(width, 640);

  // Where a toast of the sheet stands: the first time, to learn it.
  ASSERT_TRUE(toast_in_sheet(app));
  const auto toast = toast_text(app.pid());
  ASSERT_TRUE(toast);
  ASSERT_NO_FATAL_FAILURE(close_sheet(app, Closing::escape));
  for (int i = 0; i < 200 && toast_text(app.pid()); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(toast_text(app.pid())) << "the first toast never went";

  // The dashboard's "Local AI" row scrolled to where that toast stood, then the same again.
  const std::string row = "Local AI Use this computer for private models and learning";
  AtspiAccessible* local_ai = placed(app.pid(), row);
  ASSERT_NE(local_ai, nullptr) << "the dashboard has no Local AI row";
  AtspiComponent* component = atspi_accessible_get_component_iface(local_ai);
  atspi_component_scroll_to_point(component, ATSPI_COORD_TYPE_SCREEN, toast->x, toast->y, nullptr);
  g_object_unref(component);
  g_object_unref(local_ai);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(toast_in_sheet(app));
  app.save("toast-in-sheet-" + std::to_string(app.inside().width));
  ASSERT_NO_FATAL_FAILURE(close_sheet(app, closing));
  const auto inside = app.inside();
  app.save("toast-closed-" + std::to_string(inside.width));
  // Looks for a second and a half, while the toast stands.
  bool seen = false;
  for (int look = 0; look < 10; ++look) {
    auto under = covered(app.pid(), inside);
    for (const auto& name : under_toast_text(app.pid()))
      if (name != "no toast") under.push_back(name + " (under the text)");
    seen = seen || under != std::vector<std::string>{"no toast"};
    std::erase(under, "no toast");
    EXPECT_EQ(under, std::vector<std::string>{}) << "look " << look;
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(seen) << "the toast was gone before it could be looked at";
}

INSTANTIATE_TEST_SUITE_P(Closings, ToastSheetTest,
                         ::testing::Values(std::pair{460, Closing::escape}, std::pair{460, Closing::close_button},
                                           std::pair{460, Closing::press_outside}, std::pair{0, Closing::escape}),
                         [](const auto& info) {
                           const char* how = info.param.second == Closing::escape         ? "Escape"
                                             : info.param.second == Closing::close_button ? "CloseButton"
                                                                                          : "PressOutside";
                           return std::string(info.param.first == 0 ? "First" : "Narrowest") + how;
                         });

}  // namespace
