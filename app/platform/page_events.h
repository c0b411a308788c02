#pragma once
// Every event the back end sends to the pages (Shell::emit), in one list. The interface keeps its
// own copy of the names (ui/src/events.ts); a test of the interface compares the two through the
// command table's description, so a renamed event cannot leave a page listening to nothing.
#include <array>
#include <string_view>

namespace platform::page_events {

// {"step", "line"}: one line of a setup step's progress.
inline constexpr std::string_view kSetupLog = "setup://log";
// A partial Linux-image status during a download and when an install starts preparing.
inline constexpr std::string_view kEnvironmentProgress = "setup://environment-progress";
// {"stage", "detail"} of a running factory uninstall.
inline constexpr std::string_view kFactoryUninstallProgress = "factory-uninstall://progress";
// The record of a host-service update that failed.
inline constexpr std::string_view kDaemonUpdateFailed = "daemon-update://failed";
// The runtime-pack summaries after a sync, and after one whose step failed.
inline constexpr std::string_view kRuntimePackChanged = "runtime-pack://changed";
inline constexpr std::string_view kRuntimePackFailed = "runtime-pack://failed";
// {"downloaded", "total"} while the application's own update downloads.
inline constexpr std::string_view kUpdateProgress = "update://progress";
// The tray's "Check for Updates…".
inline constexpr std::string_view kTrayCheckUpdate = "tray://check-update";

inline constexpr std::array kAll{kSetupLog,           kEnvironmentProgress, kFactoryUninstallProgress,
                                 kDaemonUpdateFailed, kRuntimePackChanged,  kRuntimePackFailed,
                                 kUpdateProgress,     kTrayCheckUpdate};

}  // namespace platform::page_events
