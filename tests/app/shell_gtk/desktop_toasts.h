#pragma once
// What lies under the page's toasts in the real window, as a press would find it: the desktop
// tests of toasts ask this of the window's accessibility tree.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/app/shell_gtk/desktop_program.h"

namespace desktop_toasts {

using namespace desktop_program;

// What a press or a sight of the page can meet: its controls and the labels that name them.
inline bool pressable_role(AtspiRole role) {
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

inline std::optional<AtspiRect> screen_extents_of(AtspiAccessible* node) {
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

inline constexpr std::string_view kRefusal = "The controls changed on this computer meanwhile";

// The page's controls at or below `node`, with where they are, and the toasts' holder: the
// accessible whose text holds the refusal (the page's notifications).
inline void gather(AtspiAccessible* node, std::vector<std::pair<std::string, AtspiRect>>& controls,
                   AtspiAccessible*& toasts, int depth = 0) {
  if (node == nullptr || depth > 60) return;
  if (toasts == nullptr && text_of(node).find(kRefusal) != std::string::npos) {
    toasts = static_cast<AtspiAccessible*>(g_object_ref(node));
    return;
  }
  if (pressable_role(atspi_accessible_get_role(node, nullptr)) && has_state(node, ATSPI_STATE_SHOWING))
    if (const auto rect = screen_extents_of(node)) controls.emplace_back(name_of(node), *rect);
  const gint count = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    gather(child, controls, toasts, depth + 1);
    if (child != nullptr) g_object_unref(child);
  }
}

// Whether `node` is `holder` or lies inside it.
inline bool within(AtspiAccessible* node, AtspiAccessible* holder) {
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
inline std::vector<std::string> covered(pid_t pid, const XRectangle& inside) {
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

}  // namespace desktop_toasts
