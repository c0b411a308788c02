// Bounded control: one small user action on a window or display that the host has described
// exactly, checked in full before it starts and again before every event it posts.
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "helper/control.h"
#include "helper/icu.h"
#include "helper/listing.h"
#include "helper/request.h"
#include "helper/semantics.h"
#include "helper/state.h"

namespace helper {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using platform::AxElementPtr;
using platform::ControlEvent;
using platform::Rect;

constexpr std::array<std::string_view, 6> kActions{"focus", "click", "type_text", "press_key", "hotkey", "scroll"};
// "press_key" accepts just these names. "hotkey" also accepts one character from a-z or 0-9.
constexpr std::array<std::string_view, 14> kNamedKeys{"Enter",  "Tab",       "Space",      "Backspace", "Delete",
                                                      "Escape", "ArrowLeft", "ArrowRight", "ArrowUp",   "ArrowDown",
                                                      "Home",   "End",       "PageUp",     "PageDown"};
constexpr std::array<std::pair<std::string_view, std::uint64_t>, 4> kModifiers{{
    {"cmd", platform::kFlagCommand},
    {"ctrl", platform::kFlagControl},
    {"alt", platform::kFlagOption},
    {"shift", platform::kFlagShift},
}};
constexpr std::size_t kMaxTextScalars = 1024;
constexpr std::size_t kPieceUnits = 16;
constexpr std::int64_t kMaxScroll = 1000;

// Returns a pointer into the object rather than a copy, so the result is usable only while the
// request lives. Null stands for both a missing member and one that is not a string.
const std::string* string_of(const json& object, std::string_view name) {
  const auto* value = member_of(object, name);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A missing coordinate becomes NaN, so the one range test on the frame in run() refuses missing
// and non-finite positions alike.
double number_or_nan(const json& object, std::string_view name) {
  return double_member(object, name).value_or(std::numeric_limits<double>::quiet_NaN());
}

// A rectangle as the system takes one: a negative width or height extends the other way.
Rect standardized(Rect r) {
  // The origin moves before the sign flips: x = 10 with width = -4 becomes x = 6 with width = 4.
  // Frames are compared with == elsewhere, so both sides must have gone through here first.
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

// Shared edges count as inside, so a window that exactly fills its display is contained.
bool contains(const Rect& outer, const Rect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

// All four members must be present and numeric; there is no default for a partial rectangle.
std::optional<Rect> rect_of(const ojson& bounds) {
  if (!bounds.is_object()) return std::nullopt;
  for (const char* key : {"x", "y", "width", "height"}) {
    if (!bounds.contains(key) || !bounds[key].is_number()) return std::nullopt;
  }
  return Rect{bounds["x"].get<double>(), bounds["y"].get<double>(), bounds["width"].get<double>(),
              bounds["height"].get<double>()};
}

// "type_text" limits: 1 to 1024 scalar values, no control character and no DEL.
std::optional<std::u16string> checked_text(const std::string& utf8) {
  std::u16string text = utf16_of(utf8);
  std::size_t scalars = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U16_NEXT(text.data(), i, length, c);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    // The limit counts scalar values, not UTF-16 units: 1024 characters outside the basic plane
    // pass although they take 2048 units.
    if (++scalars > kMaxTextScalars) return std::nullopt;
  }
  if (scalars == 0) return std::nullopt;
  return text;
}

// Pieces of at most 16 UTF-16 units that never split a surrogate pair.
std::vector<std::u16string> pieces_of(const std::u16string& text) {
  std::vector<std::u16string> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = std::min(kPieceUnits, text.size() - at);
    const char16_t last = text[at + length - 1];
    // If the 16th unit is the first half of a pair, the piece stops at 15 and the pair opens the
    // next one: 20 units with a pair at units 16 and 17 give pieces of 15 and 5. The test for
    // following text matters too: without it, a lone high surrogate as the last remaining unit
    // would give a length of 0 and the loop would never advance.
    if (last >= 0xD800 && last <= 0xDBFF && at + length < text.size()) --length;
    pieces.push_back(text.substr(at, length));
    at += length;
  }
  return pieces;
}

// Where the events go, what was pinned, and whether anything has been sent yet: one request.
class Control {
 public:
  Control(platform::Desktop& desktop, const json& request) : d_(desktop), request_(request) {}
  // Runs on every way out of a request, refusals included, so finish() is called even when no
  // event was posted.
  ~Control() { d_.control.finish(); }

  ojson run();

 private:
  // "refused" tells the caller whether the action may have had an effect: true means it was turned
  // down before anything was sent, false that it failed after dispatch had begun. dispatched_ must
  // therefore be set before a step that can act and then be followed by a failure.
  ojson refused() const { return ojson{{"type", "control"}, {"ok", false}, {"refused", !dispatched_}}; }
  static ojson success() { return ojson{{"type", "control"}, {"ok", true}}; }

  // The cheap test of permissions, session, deadline and cancel epoch. It is repeated around
  // slower queries because each of these may change while they run.
  bool gate() { return control_current(d_.permissions, d_.session, deadline_, epoch_); }
  bool focus_is_pinned_window();
  bool current(bool require_focus);
  bool validate_window_target();

  ojson focus();
  ojson click(platform::Point at);
  ojson scroll(platform::Point at);
  ojson keys(std::string_view action);
  ojson type_text();
  std::optional<platform::Point> point();
  bool pin_desktop_focus();
  // Keyboard events carry the pinned process in desktop mode too, since pin_desktop_focus() sets
  // it. Mouse and scroll events use 0 there instead.
  std::int32_t key_pid() const { return pinned_pid_ > 0 ? pinned_pid_ : 0; }

  platform::Desktop& d_;
  // Held by reference, and target_ and command_ point into it, so the request must outlive this
  // object.
  const json& request_;
  const json* target_ = nullptr;
  const json* command_ = nullptr;
  std::uint32_t id_ = 0;
  double deadline_ = 0;
  std::int64_t epoch_ = 0;
  bool desktop_ = false;
  // The standardized frame the host described, of the window or, in desktop mode, of the display.
  // Every later check compares the live frame with it exactly, so a window that moved or was
  // resized is refused.
  Rect frame_;
  // Set by validate_window_target() for a window, or by pin_desktop_focus() for keyboard actions
  // on a desktop. It stays null for a desktop click or scroll.
  AxElementPtr pinned_window_;
  std::int32_t pinned_pid_ = 0;
  bool dispatched_ = false;
};

// The frontmost application is the pinned one and its focused window the pinned window.
bool Control::focus_is_pinned_window() {
  // With no frontmost application the comparison is unequal, so the answer is false.
  if (d_.applications.frontmost_pid() != pinned_pid_) return false;
  const auto app = d_.accessibility.application(pinned_pid_, platform::AxPatience::Brief);
  if (!app) return false;
  const auto focused = app->attribute("AXFocusedWindow");
  if (!focused || !*focused) return false;
  const auto* window = std::get_if<AxElementPtr>(&**focused);
  return window && *window && (*window)->same_as(*pinned_window_);
}

// Repeats the checks against the live system just before an event is posted. For a window it
// compares owner, frame, process identity and, on request, focus; for a display it compares frame,
// identity and the whole focus context. focus() passes false while its own activation is still to
// come.
bool Control::current(bool require_focus) {
  if (!gate()) return false;
  if (!desktop_) {
    const auto bounds = window_bounds(d_.window_server, id_);
    if (!bounds || bounds->pid != pinned_pid_ || !(standardized(bounds->frame) == frame_)) return false;
    const auto* expected = string_of(*target_, "process_identity");
    if (!expected || process_identity(d_.applications, pinned_pid_) != *expected) return false;
    if (!require_focus) return true;
    if (!focus_is_pinned_window()) return false;
    // The queries above take time, so the deadline and cancel epoch are tested once more after
    // them.
    return gate();
  }
  const Rect display = d_.window_server.display_bounds(id_);
  if (!(display.width > 0 && display.height > 0) || !(standardized(display) == frame_)) return false;
  const auto* identity = string_of(*target_, "display_identity");
  if (!identity || display_identity(d_.window_server, id_) != *identity) return false;
  const auto* focus = member_of(*target_, "focus");
  if (!focus || !focus->is_object()) return false;
  const ojson fresh = desktop_control_context(d_);
  if (fresh.is_null()) return false;
  // Compared as plain values: numbers by value (100 equals 100.0), members by name.
  if (json::parse(fresh.dump()) != *focus) return false;
  // Only keyboard actions pin a window in desktop mode; clicks and scrolls rely on the focus
  // context compared above.
  if (pinned_window_ && !focus_is_pinned_window()) return false;
  return gate();
}

// Ties the described target to one live window before anything is pinned. It needs frame_ already
// set, and writes pinned_window_ and pinned_pid_ only after every check has passed.
bool Control::validate_window_target() {
  const auto pid64 = int_member(*target_, "pid");
  if (!pid64) return false;
  const auto pid = static_cast<std::int32_t>(static_cast<std::uint32_t>(*pid64));
  if (pid < 1) return false;
  const auto* application_id = string_of(*target_, "application_id");
  if (!application_id || application_id->empty() || application_identity(d_.applications, pid) != *application_id) {
    return false;
  }
  const auto* process_id = string_of(*target_, "process_identity");
  if (!process_id || process_id->empty() || process_identity(d_.applications, pid) != *process_id) return false;
  const auto window = target_ax_window(d_, id_);
  if (!window) return false;
  const auto content = d_.window_server.shareable_content(platform::WindowServer::Parts::WindowsAndDisplays);
  int matches = 0;
  if (content) {
    for (const auto& w : content->windows) {
      if (w.on_screen && w.application && w.application->pid == pid && w.layer == 0 &&
          standardized(w.frame) == frame_) {
        ++matches;
      }
    }
  }
  // Exactly one ordinary on-screen window may match. Two windows of the same process with the same
  // frame are ambiguous and refused, and an unavailable window list leaves the count at 0, which
  // is refused too.
  if (matches != 1) return false;
  pinned_window_ = window;
  pinned_pid_ = pid;
  return true;
}

// Works in a fixed order: the shape of the request, the gate, the frame, then the target, and only
// then the action. The later steps use the id, deadline, epoch and frame stored by the earlier
// ones.
ojson Control::run() {
  target_ = member_of(request_, "target");
  command_ = member_of(request_, "command");
  if (!target_ || !target_->is_object() || !command_ || !command_->is_object()) return refused();
  const auto* action = string_of(*command_, "action");
  if (!action || std::find(kActions.begin(), kActions.end(), *action) == kActions.end()) return refused();

  const auto id = id_member(*target_, "id");
  if (!id || *id == 0) return refused();
  id_ = *id;
  const auto deadline = double_member(request_, "deadline");
  const auto epoch = int_member(request_, "cancel_epoch");
  if (!deadline || !epoch) return refused();
  deadline_ = *deadline;
  epoch_ = *epoch;
  if (!gate()) return refused();

  desktop_ = strict_flag_member(request_, "desktop").value_or(false);
  const Rect raw{number_or_nan(*target_, "x"), number_or_nan(*target_, "y"), number_or_nan(*target_, "width"),
                 number_or_nan(*target_, "height")};
  frame_ = standardized(raw);
  // Written as !(width > 0) so that NaN, for which every comparison is false, is refused along
  // with zero.
  if (!std::isfinite(frame_.x) || !std::isfinite(frame_.y) || !(frame_.width > 0) || !(frame_.height > 0)) {
    return refused();
  }
  if (!desktop_ && !validate_window_target()) return refused();

  if (*action == "focus") return focus();
  if (*action == "click" || *action == "scroll") {
    const auto at = point();
    if (!at) return refused();
    return *action == "click" ? click(*at) : scroll(*at);
  }
  // Keys go to whatever has the focus, so a desktop request must first pin the focused window; a
  // window request pinned its own during validation.
  if (desktop_ && !pin_desktop_focus()) return refused();
  if (*action == "type_text") return type_text();
  return keys(*action);
}

ojson Control::focus() {
  if (desktop_ || !pinned_window_) return refused();
  if (!gate()) return refused();
  const auto bounds = window_bounds(d_.window_server, id_);
  if (!bounds || bounds->pid != pinned_pid_ || !(standardized(bounds->frame) == frame_)) return refused();
  const auto* expected = string_of(*target_, "process_identity");
  if (!expected || process_identity(d_.applications, pinned_pid_) != *expected) return refused();

  // Set before raising, because from here on the window order may have changed: any later failure
  // reports "refused": false.
  dispatched_ = true;
  if (!pinned_window_->perform("AXRaise")) return refused();
  if (!current(false)) return refused();
  d_.applications.activate(pinned_pid_);
  // Activation may take effect after the call returns, so focus is polled every 10 ms for at most
  // 0.25 seconds, or until the deadline if that comes first.
  const double limit = std::min(clocks::unix_seconds() + 0.25, deadline_);
  while (!current(true)) {
    if (clocks::unix_seconds() >= limit || !gate()) break;
    clocks::current().sleep_for(std::chrono::milliseconds(10));
  }
  // The loop can also end on a timeout or a closed gate, so the outcome is decided by a fresh
  // check.
  return current(true) ? success() : refused();
}

std::optional<platform::Point> Control::point() {
  const auto x = double_member(*command_, "x");
  const auto y = double_member(*command_, "y");
  // Coordinates are fractions of the frame from 0 to 1. With x = 100 and width = 800, 0.5 gives
  // 100 + 0.5 * 799 = 499.5 and 1 gives 899.
  const auto unit = [](const std::optional<double>& v) { return v && std::isfinite(*v) && *v >= 0 && *v <= 1; };
  if (!unit(x) || !unit(y)) return std::nullopt;
  // x = 1 hits the last point inside the frame, not its edge.
  const platform::Point at{frame_.x + *x * std::max(frame_.width - 1, 0.0),
                           frame_.y + *y * std::max(frame_.height - 1, 0.0)};
  if (!current(true)) return std::nullopt;
  return at;
}

ojson Control::click(platform::Point at) {
  const auto* button_name = string_of(*command_, "button");
  // Any other button name, or none, means the left button.
  const bool right = button_name && *button_name == "right";
  // Read as an integer: the fraction is dropped, so 1.5 is one click.
  const std::int64_t count = int_member(*command_, "count").value_or(1);
  if (count != 1 && count != 2) return refused();
  if (!d_.control.can_create()) return refused();
  ControlEvent down{.kind = ControlEvent::Kind::MouseDown,
                    .pid = desktop_ ? 0 : pinned_pid_,
                    .at = at,
                    .button = right ? platform::MouseButton::Right : platform::MouseButton::Left};
  ControlEvent up = down;
  up.kind = ControlEvent::Kind::MouseUp;
  if (!current(true)) return refused();
  if (!desktop_) down.window_under = up.window_under = id_;
  if (!current(true)) return refused();
  for (std::int64_t i = 1; i <= count; ++i) {
    if (i > 1) {
      // Reached only after the first click has been posted, so a refusal between the two clicks
      // must not claim that nothing was sent.
      dispatched_ = true;
      if (!current(true)) return refused();
    }
    // A double click is two down and up pairs whose click state is 1, then 2.
    down.click_state = up.click_state = i;
    down.flags = up.flags = 0;
    d_.control.post(down);
    d_.control.post(up);
  }
  return success();
}

ojson Control::scroll(platform::Point at) {
  // The magnitude is checked on the whole number as sent, before it is narrowed to 32 bits: a
  // narrowed 4294967297 would pass as 1.
  const auto dx = int_member(*command_, "dx").value_or(0);
  const auto dy = int_member(*command_, "dy").value_or(0);
  if (dx < -kMaxScroll || dx > kMaxScroll || dy < -kMaxScroll || dy > kMaxScroll) return refused();
  const auto x = static_cast<std::int32_t>(dx), y = static_cast<std::int32_t>(dy);
  if (!d_.control.can_create()) return refused();
  ControlEvent event{.kind = ControlEvent::Kind::Scroll, .pid = desktop_ ? 0 : pinned_pid_};
  // The wheel's sign is opposite to the request's: dy = 3 posts -3. The range check above keeps
  // the negation from overflowing.
  event.wheel_vertical = -y;
  event.wheel_horizontal = -x;
  if (!current(true)) return refused();
  event.at = at;
  event.flags = 0;
  d_.control.post(event);
  return success();
}

// Pins the frontmost application's focused window as the one that may receive keys. current() then
// refuses if the focus moves elsewhere before an event is posted.
bool Control::pin_desktop_focus() {
  const auto pid = d_.applications.frontmost_pid();
  if (!pid) return false;
  const auto app = d_.accessibility.application(*pid, platform::AxPatience::Brief);
  if (!app) return false;
  const auto focused_value = ax_attribute(*app, "AXFocusedWindow");
  const auto* focused = focused_value ? std::get_if<AxElementPtr>(&*focused_value) : nullptr;
  if (!focused || !*focused) return false;
  const auto window_frame = rect_of(semantic_bounds(**focused));
  // The window must lie wholly on the described display: on one spanning 0 to 1920, a window at x
  // = 1800 with width 200 ends at 2000 and is refused.
  if (!window_frame || !contains(frame_, standardized(*window_frame))) return false;
  pinned_window_ = *focused;
  pinned_pid_ = *pid;
  return true;
}

ojson Control::keys(std::string_view action) {
  std::vector<std::string> modifiers;
  if (const auto* list = member_of(*command_, "modifiers"); list && list->is_array()) {
    // One entry that is not a string discards the whole list, which leaves a hotkey without
    // modifiers and so refused.
    if (std::all_of(list->begin(), list->end(), [](const json& m) { return m.is_string(); })) {
      for (const auto& m : *list) modifiers.push_back(m.get<std::string>());
    }
  }
  std::uint64_t flags = 0;
  bool all_known = true;
  for (const auto& m : modifiers) {
    const auto it = std::find_if(kModifiers.begin(), kModifiers.end(), [&](const auto& e) { return e.first == m; });
    if (it == kModifiers.end())
      all_known = false;
    else
      flags |= it->second;
  }
  const bool hotkey = action == "hotkey";
  // The size counts entries as sent, so a repeated modifier uses up one of the four places
  // although it adds no new flag.
  if (hotkey && (modifiers.empty() || modifiers.size() > 4 || !all_known)) return refused();

  const auto* key = string_of(*command_, "key");
  if (!key) return refused();
  const bool named = std::find(kNamedKeys.begin(), kNamedKeys.end(), *key) != kNamedKeys.end();
  const bool single = key->size() == 1 &&
                      ((key->front() >= 'a' && key->front() <= 'z') || (key->front() >= '0' && key->front() <= '9'));
  if (!named && !(hotkey && single)) return refused();
  const auto& table = state().vkMap;
  std::string upper = *key;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Tries the name as given, then as a letter, then as a digit: "a" can be found as "KeyA" and "5"
  // as "Digit5". A key absent from the table is refused before any event is made.
  auto code = table.find(*key);
  if (!code) code = table.find("Key" + upper);
  if (!code) code = table.find("Digit" + *key);
  if (!code) return refused();

  if (!d_.control.can_create()) return refused();
  ControlEvent down{.kind = ControlEvent::Kind::KeyDown, .pid = key_pid(), .virtual_key = *code};
  ControlEvent up = down;
  up.kind = ControlEvent::Kind::KeyUp;
  if (!current(true)) return refused();
  down.flags = up.flags = flags;
  d_.control.post(down);
  d_.control.post(up);
  return success();
}

ojson Control::type_text() {
  const auto* text = string_of(*command_, "text");
  if (!text) return refused();
  const auto units = checked_text(*text);
  if (!units) return refused();
  // Each piece is checked and posted on its own, so a lost focus, a cancel or a passed deadline
  // stops the typing between pieces. Pieces already posted stay typed.
  for (const auto& piece : pieces_of(*units)) {
    if (!d_.control.can_create()) return refused();
    ControlEvent down{.kind = ControlEvent::Kind::KeyDown, .pid = key_pid(), .virtual_key = 0};
    ControlEvent up = down;
    up.kind = ControlEvent::Kind::KeyUp;
    if (!current(true)) return refused();
    down.text = up.text = piece;
    // Set once this piece has passed its check, so a refusal at the first piece still reports that
    // nothing was sent, while one at a later piece does not.
    dispatched_ = true;
    down.flags = up.flags = 0;
    d_.control.post(down);
    d_.control.post(up);
  }
  return success();
}

}  // namespace

// The temporary Control lives until the result has been produced, so finish() runs after the last
// event of the action.
ojson bounded_control(platform::Desktop& desktop, const json& request) { return Control(desktop, request).run(); }

}  // namespace helper
