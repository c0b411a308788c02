#pragma once
// The tray icon: it opens the window, asks the interface for an update check, or quits.
#include "app/shell/shell.h"
#include "common/result.h"

namespace tray {

// The icon "main" with the tooltip "Vantor Host", its three menu items and what each does.
shell::TraySpec spec(shell::Shell& app);

// Builds the tray icon; the message is the tray's own error.
Status build_tray(shell::Shell& app);

}  // namespace tray
