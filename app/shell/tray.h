#pragma once
// The tray icon: it opens the window, asks the interface for an update check, or quits. It starts
// with the unknown-state picture; the activity watch gives it its first real frame.
#include "app/platform/shell.h"
#include "common/result.h"

namespace tray {

// The icon "main" with the tooltip "Vantor Host", the unknown-state picture, its three menu items
// and what each does.
platform::shell::TraySpec spec(platform::shell::Shell& app);

// Builds the tray icon; the message is the tray's own error.
Status build_tray(platform::shell::Shell& app);

}  // namespace tray
