#pragma once
// The factory uninstall's removal flag. It lives here, below the uninstall that sets it, because
// the commands and tasks of every subsystem read it before they install or write anything.
#include <string_view>

#include "common/ranked_mutex.h"

namespace factory_uninstall {

// True from the moment the factory uninstall starts until it fails; a removal handed on to the
// cleanup script keeps it.
bool uninstalling();
void set_uninstalling(bool on);

// Held by one uninstall run from its first step to its reply; a second run waits for it. Its place
// among the program's locks: app/foundation/lock_order.h.
threads::RankedMutex& uninstall_lock();

// The owner stopped waiting for an Admin's approval; a new run clears it.
bool waiting_stopped();
void set_waiting_stopped(bool stopped);

// The cleanup script reported this Mac clean; the program never clears it.
bool removed();
void mark_removed();

// The refusal of every command that must not start work while the application removes itself.
inline constexpr std::string_view kBeingRemoved = "Vantor Host is being removed from this Mac.";

}  // namespace factory_uninstall
