#pragma once
// The factory uninstall's removal flag. It lives here, below the uninstall that sets it, because
// the commands and tasks of every subsystem read it before they install or write anything.
#include <atomic>
#include <mutex>
#include <string_view>

namespace factory_uninstall {

// True from the moment the factory uninstall starts.
inline std::atomic<bool> UNINSTALLING{false};

inline bool uninstalling() { return UNINSTALLING.load(std::memory_order_acquire); }

// Held by one uninstall run from its first step to its reply; a second run waits for it.
inline std::mutex UNINSTALL_LOCK;
// The owner stopped waiting for an Admin's approval.
inline std::atomic<bool> STOP_WAITING{false};
// The cleanup script reported this Mac clean; never cleared.
inline std::atomic<bool> REMOVED{false};

// The refusal of every command that must not start work while the application removes itself.
inline constexpr std::string_view kBeingRemoved = "Vantor Host is being removed from this Mac.";

}  // namespace factory_uninstall
