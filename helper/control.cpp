#include "helper/control.h"

#include <cmath>

#include "common/clock.h"
#include "helper/platform/events.h"
#include "helper/state.h"

namespace helper {

bool control_current(platform::Permissions& permissions, platform::ControlSession& session, double deadline,
                     std::int64_t cancel_epoch) {
  auto& s = state();
  if (s.controlCancelFD < 0) return false;
  // Bytes read are counted even when this call then refuses.
  const CancelDrain drained = drain_cancel_pipe(s.controlCancelFD);
  s.controlCancelEpoch += drained.bytes;
  if (!drained.open) return false;

  const double now = clocks::unix_seconds();
  if (!std::isfinite(deadline) || !(deadline > now) || !(deadline <= now + 3.1)) return false;
  if (cancel_epoch != s.controlCancelEpoch) return false;
  if (!permissions.accessibility_trusted()) return false;

  const auto session_state = session.session_state();
  if (!session_state || session_state->screen_locked || !session_state->on_console) return false;

  constexpr std::uint64_t kHeldModifiers =
      platform::kFlagShift | platform::kFlagControl | platform::kFlagOption | platform::kFlagCommand;
  if (session.held_modifiers() & kHeldModifiers) return false;
  if (session.button_down(0) || session.button_down(1)) return false;
  return true;
}

}  // namespace helper
