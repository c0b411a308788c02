/*
 * Keeps the state of a factory uninstall in three process-wide atomic flags, which threads can
 * read without a lock, plus the ranked mutex that one run holds.
 */
#include "app/foundation/removal_flag.h"

#include <atomic>

#include "app/foundation/lock_order.h"
#include "common/seam.h"

namespace factory_uninstall {
namespace {

std::atomic<bool> uninstalling_flag{false};
std::atomic<bool> waiting_stopped_flag{false};
std::atomic<bool> removed_flag{false};

void forget_removal() {
  uninstalling_flag.store(false);
  waiting_stopped_flag.store(false);
  removed_flag.store(false);
}
const seam::RegisterReset registered_reset(&forget_removal);

}  // namespace

bool uninstalling() { return uninstalling_flag.load(std::memory_order_acquire); }
void set_uninstalling(bool on) { uninstalling_flag.store(on); }

threads::RankedMutex& uninstall_lock() {
  // Allocated once and never destroyed, so a thread still running while the process exits cannot
  // meet a dead mutex.
  static auto& lock = *new threads::RankedMutex(lock_order::kUninstall);
  return lock;
}

bool waiting_stopped() { return waiting_stopped_flag.load(); }
void set_waiting_stopped(bool stopped) { waiting_stopped_flag.store(stopped); }

bool removed() { return removed_flag.load(std::memory_order_acquire); }
void mark_removed() { removed_flag.store(true); }

}  // namespace factory_uninstall
