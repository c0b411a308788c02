// Toasts in the real window (WebKitGTK under Xvfb, the built program): in "Computers for Agents",
// presses of Save that the host service refuses each bring a toast, and the next press a moment
// later, a real click, still reaches Save; no toast, entering, shown or spread out under the
// pointer, lies over a control or the label that names one, at the window's first size and at its
// narrowest.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/app/shell_gtk/desktop_program.h"
#include "tests/app/shell_gtk/desktop_toasts.h"

namespace {

using namespace desktop_program;
using namespace desktop_toasts;

class ToastTest : public SignedInTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(ToastTest, PressesOfSaveReachItAndNoToastCoversAControl) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  // With this computer's Agent on, the window opens on the dashboard, not on the first-run setup.
  ASSERT_NO_FATAL_FAILURE(
      set_up_signed_in(service, R"({"hostProfile":"personal","slotCapacity":1,"hostAgentEnabled":true})"));
  // Two lines in a toast of the narrow window.
  service.on("POST", "/controls",
             fakes::HostServiceReply::json(
                 409, R"({"error":"conflict","detail":"The controls changed on this computer meanwhile, so nothing )"
                      R"(was saved. Read them again and choose Save once more."})"));

  ShownProgram app(environment(), home());
  ASSERT_TRUE(app.show());
  const auto [width, height] = GetParam();
  if (width > 0) app.resize(width, height);
  const auto opened = [&](AtspiAccessible* node) { return name_of(node).starts_with("Computers for Agents"); };
  for (int i = 0; i < 300 && !program_presses(app.pid(), opened); ++i) std::this_thread::sleep_for(100ms);
  if (!wait_shows(app.pid(), "Agent computers on this Mac")) {
    app.save("toasts-no-sheet");
    FAIL() << "the sheet never opened";
  }
  ASSERT_TRUE(program_scrolls_to(app.pid(), "Save"));
  std::this_thread::sleep_for(500ms);
  const auto save = program_extents(app.pid(), "Save");
  ASSERT_TRUE(save) << "Save is not on the screen";
  const auto inside = app.inside();

  const auto posts = [&] {
    std::size_t count = 0;
    for (const auto& request : service.requests()) count += request.method == "POST" && request.path == "/controls";
    return count;
  };
  for (std::size_t press = 1; press <= 3; ++press) {
    app.click(save->x - inside.x + save->width / 2, save->y - inside.y + save->height / 2);
    // Read as the toast enters, then once it shows.
    for (int look = 0; look < 3; ++look) {
      std::this_thread::sleep_for(150ms);
      auto under = covered(app.pid(), inside);
      std::erase(under, "no toast");
      EXPECT_EQ(under, std::vector<std::string>{}) << "press " << press << ", look " << look;
    }
    for (int i = 0; i < 100 && posts() < press; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(posts(), press) << "the press did not reach Save";
  }
  app.save("toasts-" + std::to_string(inside.width) + "x" + std::to_string(inside.height));
  // The pointer on the front toast spreads the stack out, where there is room for it: the front
  // toast is the lowest part of the page's notifications.
  std::optional<AtspiRect> toast;
  any_application_of(app.pid(), [&](AtspiAccessible* application) {
    std::vector<std::pair<std::string, AtspiRect>> controls;
    AtspiAccessible* toasts = nullptr;
    gather(application, controls, toasts);
    if (toasts != nullptr) {
      if (AtspiText* text = atspi_accessible_get_text_iface(toasts)) {
        const gint length = atspi_text_get_character_count(text, nullptr);
        if (AtspiRect* last =
                atspi_text_get_range_extents(text, std::max(0, length - 4), length, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
          if (last->height > 0) toast = *last;
          g_free(last);
        }
        g_object_unref(text);
      }
      g_object_unref(toasts);
    }
    return false;
  });
  ASSERT_TRUE(toast) << "no toast shows";
  app.point(toast->x - inside.x + toast->width / 2, toast->y - inside.y + toast->height / 2);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(covered(app.pid(), inside), std::vector<std::string>{}) << "spread out";
  app.save("toasts-spread-" + std::to_string(inside.width) + "x" + std::to_string(inside.height));
}

// The window's first size, and its narrowest.
INSTANTIATE_TEST_SUITE_P(Sizes, ToastTest, ::testing::Values(std::pair{0, 0}, std::pair{460, 640}),
                         [](const auto& info) { return std::string(info.param.first == 0 ? "First" : "Narrowest"); });

}  // namespace
