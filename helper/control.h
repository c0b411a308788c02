#pragma once
// The control gate: the one yes-or-no check run before, and again during, every action taken on
// the user's desktop for the host; the description of the frontmost application and its focused
// window that the host sends back with a desktop target; and bounded control itself.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "helper/platform/desktop.h"

namespace helper {

// True when a request carrying `deadline` (seconds since 1970) and `cancel_epoch` may act now.
// Drains the cancel pipe into the process's cancel epoch first; never waits.
bool control_current(platform::Permissions& permissions, platform::ControlSession& session, double deadline,
                     std::int64_t cancel_epoch);

// {"pid","application_id","process_identity","window"[,"bounds"]} of the frontmost application and
// its focused window; null when there is none or it cannot be pinned down.
nlohmann::ordered_json desktop_control_context(platform::Desktop& desktop);

// One small verified action ("focus", "click", "scroll", "press_key", "hotkey", "type_text") on
// the window or display the request describes, re-verified before every event. Answers
// {"type":"control","ok":true}, or "ok" false with "refused" telling whether nothing was sent yet.
nlohmann::ordered_json bounded_control(platform::Desktop& desktop, const nlohmann::json& request);

}  // namespace helper
