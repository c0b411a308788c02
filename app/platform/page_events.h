#pragma once
// Every event the back end sends to the pages (Shell::emit), in one list, and the one emitter that
// sends them. The interface keeps its own copy of the names (ui/src/events.ts); a test of the
// interface compares the two through the command table's description, so a renamed event cannot
// leave a page listening to nothing.
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/seam.h"

namespace platform::shell {
class Shell;
}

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

// The pages' emitter is the shell whose windows show them; the shell sets it once at start-up.
// Until then, and in a process without windows (the Cell supervisor), events go nowhere and no
// window comes forward, so every subsystem may tell the pages without linking the shell.
void set_emitter(shell::Shell& app);
// Sends the event with its payload to every page. Never fails: one that cannot be sent is dropped.
void emit(std::string_view event, const nlohmann::ordered_json& payload);
// Brings the main window forward with the focus; nothing when there is none.
void show_main_window();

// Test seam: `app` hears every event while alive.
class ScopedEmitter : seam::Scoped<shell::Shell*> {
 public:
  explicit ScopedEmitter(shell::Shell& app);
};

}  // namespace platform::page_events
