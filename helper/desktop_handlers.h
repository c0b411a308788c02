#pragma once
// The request handlers that see and act on the desktop, bound to one desktop (the system's, or a
// test's scripted one).
#include "helper/platform/desktop.h"
#include "helper/serve.h"

namespace helper {

// Fills the listing, screenshot, activation and input handlers and the permission checks.
Handlers desktop_handlers(platform::Desktop& desktop, Handlers handlers = {});

}  // namespace helper
