// Toasts in the real window (WebKitGTK under Xvfb, the built program): in "Computers for Agents",
// presses of Save that the host service refuses each bring a toast, and the next press a moment
// later, a real click, still reaches Save; no toast, entering, shown or spread out under the
// pointer, lies over a control or the label that names one, at the window's first size and at its
// narrowest.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/app/shell_gtk/desktop_program.h"

namespace {

using namespace desktop_program;

// What a press or a sight of the page can meet: its controls and the labels that name them.
bool control_role(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_SPIN_BUTTON:
    case ATSPI_ROLE_COMBO_BOX:
    case ATSPI_ROLE_LINK:
    case ATSPI_ROLE_LABEL: return true;
    default: return false;
  }
}

std::optional<AtspiRect> extents_of(AtspiAccessible* node) {
  std::optional<AtspiRect> out;
  if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
    if (AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
      if (rect->width > 0 && rect->height > 0) out = *rect;
      g_free(rect);
    }
    g_object_unref(component);
  }
  return out;
}

constexpr std::string_view kRefusal = "The controls changed on this computer meanwhile";

// The page's controls at or below `node`, with where they are, and the toasts' holder: the
// accessible whose text holds the refusal (the page's notifications).
void gather(AtspiAccessible* node, std::vector<std::pair<std::string, AtspiRect>>& controls, AtspiAccessible*& toasts,
            int depth = 0) {
  if (node == nullptr || depth > 60) return;
  if (toasts == nullptr && text_of(node).find(kRefusal) != std::string::npos) {
    toasts = static_cast<AtspiAccessible*>(g_object_ref(node));
    return;
  }
  if (control_role(atspi_accessible_get_role(node, nullptr)) && has_state(node, ATSPI_STATE_SHOWING))
    if (const auto rect = extents_of(node)) controls.emplace_back(name_of(node), *rect);
  const gint count = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    gather(child, controls, toasts, depth + 1);
    if (child != nullptr) g_object_unref(child);
  }
}

// Whether `node` is `holder` or lies inside it.
bool within(AtspiAccessible* node, AtspiAccessible* holder) {
  bool found = false;
  for (AtspiAccessible* at = node != nullptr ? static_cast<AtspiAccessible*>(g_object_ref(node)) : nullptr;
       at != nullptr && !found;) {
    found = at == holder;
    AtspiAccessible* up = atspi_accessible_get_parent(at, nullptr);
    g_object_unref(at);
    at = up;
  }
  return found;
}

// The controls of the window's page where a press would land on a toast instead, by name, as the
// page itself finds what lies at a point; "no toast" when none shows (yet).
std::vector<std::string> covered(pid_t pid, const XRectangle& inside) {
  std::vector<std::string> out;
  any_application_of(pid, [&](AtspiAccessible* application) {
    std::vector<std::pair<std::string, AtspiRect>> controls;
    AtspiAccessible* toasts = nullptr;
    gather(application, controls, toasts);
    AtspiAccessible* page = find_accessible(
        application,
        [](AtspiAccessible* node) { return atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_DOCUMENT_WEB; }, 0);
    if (toasts == nullptr || page == nullptr) {
      out.emplace_back("no toast");
    } else {
      AtspiComponent* component = atspi_accessible_get_component_iface(page);
      for (const auto& [name, r] : controls) {
        if (r.y + r.height <= inside.y || r.y >= inside.y + inside.height) continue;
        const int points[][2] = {{r.x + r.width / 2, r.y + r.height / 2},
                                 {r.x + 2, r.y + 2},
                                 {r.x + r.width - 3, r.y + 2},
                                 {r.x + 2, r.y + r.height - 3},
                                 {r.x + r.width - 3, r.y + r.height - 3}};
        for (const auto& [x, y] : points) {
          if (y < inside.y || y >= inside.y + inside.height) continue;
          AtspiAccessible* hit =
              atspi_component_get_accessible_at_point(component, x, y, ATSPI_COORD_TYPE_SCREEN, nullptr);
          const bool on_toast = within(hit, toasts);
          if (hit != nullptr) g_object_unref(hit);
          if (on_toast) {
            out.push_back(name);
            break;
          }
        }
      }
      g_object_unref(component);
    }
    if (toasts != nullptr) g_object_unref(toasts);
    if (page != nullptr) g_object_unref(page);
    return false;
  });
  return out;
}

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
