#pragma once
// The control gate: the one yes-or-no check run before, and again during, every action taken on
// the user's desktop for the host.
#include <cstdint>

#include "helper/platform/permissions.h"
#include "helper/platform/session.h"

namespace helper {

// True when a request carrying `deadline` (seconds since 1970) and `cancel_epoch` may act now.
// Drains the cancel pipe into the process's cancel epoch first; never waits.
bool control_current(platform::Permissions& permissions, platform::ControlSession& session, double deadline,
                     std::int64_t cancel_epoch);

}  // namespace helper
