/*
 * Turns one JSON event into one mouse, scroll or key event posted to the system. Both entry points
 * check the accessibility permission and find a frame, then dispatch maps the event's unit
 * coordinates onto that frame and calls the post function for its kind. Click count, held buttons
 * and modifier flags live in state() between calls, so events must come in the order they
 * happened: a move is posted as a drag only because an earlier press recorded its button.
 */
#include "helper/input.h"

#include <algorithm>
#include <cmath>

#include "common/clock.h"
#include "helper/listing.h"
#include "helper/request.h"
#include "helper/state.h"

namespace helper {
namespace {

using platform::MouseButton;
using platform::MouseType;

struct ButtonTypes {
  MouseButton button;
  MouseType down, up;
};

// Numbers other than 1 and 2 take the default, so 0 is the left button.
ButtonTypes button_types(std::int64_t button) {
  switch (button) {
    case 1: return {MouseButton::Center, MouseType::OtherDown, MouseType::OtherUp};
    case 2: return {MouseButton::Right, MouseType::RightDown, MouseType::RightUp};
    default: return {MouseButton::Left, MouseType::LeftDown, MouseType::LeftUp};
  }
}

// Both keys of a pair share one flag. 0 means the code is no modifier, which post_key relies on.
std::uint64_t modifier_flag(std::string_view code) {
  if (code == "ShiftLeft" || code == "ShiftRight") return platform::kFlagShift;
  if (code == "ControlLeft" || code == "ControlRight") return platform::kFlagControl;
  if (code == "AltLeft" || code == "AltRight") return platform::kFlagOption;
  if (code == "MetaLeft" || code == "MetaRight") return platform::kFlagCommand;
  if (code == "CapsLock") return platform::kFlagCapsLock;
  return 0;
}

// A text member counts only when it is a JSON string.
std::string text_of(const nlohmann::json& event, const char* name, std::string_view fallback) {
  const auto it = event.find(name);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Wheel amounts: the sign turned, held to ±500, the fraction dropped.
std::int32_t wheel(double amount) {
  const double v = -amount;
  // Tested before the clamp, which would let NaN through to a conversion that is undefined for it.
  // An amount of 120.7 becomes -120.7 and then -120.
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::trunc(std::clamp(v, -500.0, 500.0)));
}

InputResult dispatch(platform::Desktop& desktop, const nlohmann::json& event, const platform::Rect& frame,
                     const std::optional<RaiseTarget>& raise) {
  // A missing coordinate means the middle of the frame. With nx 0.25, a frame at x 100 that is 800
  // wide gives 100 + 200 = 300.
  const double nx = clamp_unit(double_member(event, "nx").value_or(0.5));
  const double ny = clamp_unit(double_member(event, "ny").value_or(0.5));
  const platform::Point at{frame.x + nx * frame.width, frame.y + ny * frame.height};
  const std::string kind = text_of(event, "kind", "");
  if (kind == "mouse") {
    post_mouse(desktop, text_of(event, "action", "move"), int_member(event, "button").value_or(0), at, raise);
    return {true, std::nullopt};
  }
  if (kind == "scroll") {
    post_scroll(desktop, at, double_member(event, "dx").value_or(0), double_member(event, "dy").value_or(0));
    return {true, std::nullopt};
  }
  if (kind == "key") {
    if (!post_key(desktop, text_of(event, "code", ""), text_of(event, "action", "down") == "down")) {
      return {false, "unknown_key"};
    }
    return {true, std::nullopt};
  }
  return {false, "bad_kind"};
}

}  // namespace

void post_mouse(platform::Desktop& desktop, std::string_view action, std::int64_t button, platform::Point at,
                const std::optional<RaiseTarget>& raise) {
  auto& s = state();
  const ButtonTypes types = button_types(button);
  platform::MouseEvent event{.at = at, .button = types.button};
  if (action == "down") {
    const double now = clocks::unix_seconds();
    // Each press is compared with the one before it, not with the first of the series. Presses on
    // one spot at 10.0, 10.3 and 10.6 seconds count 1, 2 and 3, and one at 11.2 starts again at 1.
    const bool continues = now - s.lastClickTime < 0.5 && button == s.lastClickButton &&
                           std::abs(at.x - s.lastClickPos.x) < 5 && std::abs(at.y - s.lastClickPos.y) < 5;
    s.clickState = continues ? s.clickState + 1 : 1;
    s.lastClickTime = now;
    s.lastClickPos = at;
    s.lastClickButton = button;
    s.buttonsDown.insert(button);
    // Comes before the post at the end, so the request to bring the window forward precedes the
    // press. Display input has no target and skips this.
    if (raise) raise_window(desktop, raise->pid, raise->frame);
    event.type = types.down;
    event.click_state = s.clickState;
  } else if (action == "up") {
    s.buttonsDown.erase(button);
    event.type = types.up;
    // The release repeats the count its press set, so both halves of a double click carry 2.
    event.click_state = s.clickState;
  } else if (s.buttonsDown.contains(0)) {
    event.type = MouseType::LeftDragged;
  } else if (s.buttonsDown.contains(2)) {
    event.type = MouseType::RightDragged;
  } else if (s.buttonsDown.contains(1)) {
    event.type = MouseType::OtherDragged;
  } else {
    event.type = MouseType::Moved;
  }
  // Pointer events carry the modifiers that post_key has tracked, which is what makes a
  // shift-click one.
  event.flags = s.modFlags;
  desktop.events.post(event);
}

void post_scroll(platform::Desktop& desktop, platform::Point at, double dx, double dy) {
  desktop.events.post(platform::ScrollEvent{.at = at, .vertical = wheel(dy), .horizontal = wheel(dx)});
}

bool post_key(platform::Desktop& desktop, std::string_view code, bool down) {
  auto& s = state();
  const auto key = s.vkMap.find(code);
  // Returns before the flags are touched, so an unmapped code leaves the state as it was.
  if (!key) return false;
  // The flags change before the event is built: a Shift press already carries the Shift flag, and
  // its release no longer does.
  if (const std::uint64_t flag = modifier_flag(code)) {
    if (down)
      s.modFlags |= flag;
    else
      s.modFlags &= ~flag;
  }
  return desktop.events.post(platform::KeyEvent{.virtual_key = *key, .down = down, .flags = s.modFlags});
}

InputResult handle_input(platform::Desktop& desktop, std::uint32_t id, const nlohmann::json& event) {
  if (!desktop.permissions.accessibility_trusted()) return {false, "accessibility_not_granted"};
  // Looked up again for every event, so a window that has moved is hit where it is now.
  const auto bounds = window_bounds(desktop.window_server, id);
  if (!bounds) return {false, "window_gone"};
  return dispatch(desktop, event, bounds->frame, RaiseTarget{bounds->pid, bounds->frame});
}

InputResult handle_display_input(platform::Desktop& desktop, std::uint32_t id, const nlohmann::json& event) {
  if (!desktop.permissions.accessibility_trusted()) return {false, "accessibility_not_granted"};
  platform::Rect bounds = desktop.window_server.display_bounds(id);
  // Written as a negation so that a NaN width also falls back to the main display.
  if (!(bounds.width >= 1)) bounds = desktop.window_server.display_bounds(desktop.window_server.main_display());
  return dispatch(desktop, event, bounds, std::nullopt);
}

}  // namespace helper
