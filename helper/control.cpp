/*
 * Gates desktop control and describes what that control would act on. The gate checks
 * cancellation, deadline, permission, session and the user's own input in turn, and the first
 * failed check refuses. The description starts from the frontmost process, takes its focused
 * accessibility window, and ties that to one window server number. The cancel epoch lives in the
 * shared process state, so a cancellation read during one call also counts against later ones.
 */
#include "helper/control.h"

#include <cmath>

#include "common/clock.h"
#include "helper/listing.h"
#include "helper/platform/events.h"
#include "helper/semantics.h"
#include "helper/state.h"

namespace helper {

bool control_current(platform::Permissions& permissions, platform::ControlSession& session, double deadline,
                     std::int64_t cancel_epoch) {
  auto& s = state();
  if (s.controlCancelFD < 0) return false;
  // Bytes read are counted even when this call then refuses.
  const CancelDrain drained = drain_cancel_pipe(s.controlCancelFD);
  // The epoch is a running byte count: with 4 stored and 2 bytes drained it becomes 6, and a
  // request issued under epoch 4 is refused below.
  s.controlCancelEpoch += drained.bytes;
  if (!drained.open) return false;

  const double now = clocks::unix_seconds();
  // At now = 1000, a deadline of 1003 passes while 1000 and 1003.2 are refused. The upper bound
  // keeps a request from holding its permission far into the future.
  if (!std::isfinite(deadline) || !(deadline > now) || !(deadline <= now + 3.1)) return false;
  if (cancel_epoch != s.controlCancelEpoch) return false;
  if (!permissions.accessibility_trusted()) return false;

  const auto session_state = session.session_state();
  if (!session_state || session_state->screen_locked || !session_state->on_console) return false;

  // Only these four modifiers block control; any other held flag passes. Mixed with an injected
  // key or click, one of these would change its meaning.
  constexpr std::uint64_t kHeldModifiers =
      platform::kFlagShift | platform::kFlagControl | platform::kFlagOption | platform::kFlagCommand;
  if (session.held_modifiers() & kHeldModifiers) return false;
  if (session.button_down(0) || session.button_down(1)) return false;
  return true;
}

nlohmann::ordered_json desktop_control_context(platform::Desktop& d) {
  using ojson = nlohmann::ordered_json;
  if (!d.permissions.accessibility_trusted()) return nullptr;
  const auto pid = d.applications.frontmost_pid();
  if (!pid) return nullptr;
  const std::string application_id = application_identity(d.applications, *pid);
  const std::string process_id = process_identity(d.applications, *pid);
  if (application_id.empty() || process_id.empty()) return nullptr;
  // Window 0 stands for "application known, no focused window", which is a valid answer; null
  // means the target could not be determined.
  ojson context{{"pid", *pid}, {"application_id", application_id}, {"process_identity", process_id}, {"window", 0}};

  const auto app = d.accessibility.application(*pid, platform::AxPatience::Brief);
  if (!app) return context;
  const auto focused_value = ax_attribute(*app, "AXFocusedWindow");
  const auto* focused = focused_value ? std::get_if<platform::AxElementPtr>(&*focused_value) : nullptr;
  if (!focused || !*focused) return context;

  ojson bounds = semantic_bounds(**focused);
  if (!bounds.is_object()) return nullptr;
  for (const char* key : {"x", "y", "width", "height"}) {
    if (!bounds.contains(key) || !bounds[key].is_number()) return nullptr;
  }
  const platform::Rect frame{bounds["x"].get<double>(), bounds["y"].get<double>(), bounds["width"].get<double>(),
                             bounds["height"].get<double>()};
  const auto content = d.window_server.shareable_content(platform::WindowServer::Parts::WindowsAndDisplays);
  std::optional<std::uint32_t> number;
  int matches = 0;
  if (content) {
    for (const auto& w : content->windows) {
      // Accessibility gives no window number here, so the window is found by owner, layer 0 and
      // exactly equal frame.
      if (!w.on_screen || !w.application || w.application->pid != *pid || w.layer != 0 || !(w.frame == frame)) continue;
      ++matches;
      number = w.id;
    }
  }
  // Two windows of one process with the same frame give matches = 2, and the answer is null rather
  // than a guess.
  if (matches != 1) return nullptr;
  const auto window = target_ax_window(d, *number);
  // Maps the number back to an accessibility element, which must be the focused one, so both views
  // agree on the window.
  if (!window || !window->same_as(**focused)) return nullptr;
  context["window"] = *number;
  context["bounds"] = std::move(bounds);
  return context;
}

}  // namespace helper
