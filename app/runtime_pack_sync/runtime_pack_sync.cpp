/*
 * Runs the host's runtime installers one at a time under a process-wide lock and reports the
 * outcome to the pages. A full pass looks up the coordinator address and session once, hands both
 * to the Exo and then the training installer, and sorts their answers into two lists that decide
 * the result. The Cell installer has an entry of its own with the same lock and lookup. Events go
 * out before the lock is released, so no other pass is rewriting the status records while the
 * payload is read.
 */
#include "app/runtime_pack_sync/runtime_pack_sync.h"

#include <fmt/format.h>
#include <unistd.h>

#include <vector>

#include "app/cell/cell_runtime.h"
#include "app/coordinator/coordinator.h"
#include "app/foundation/host_config.h"
#include "app/foundation/lock_order.h"
#include "app/foundation/removal_flag.h"
#include "app/runtimes/exo_runtime.h"
#include "app/runtimes/runtime_pack.h"
#include "app/runtimes/training_runtime.h"
#include "common/tools.h"

namespace runtime_pack_sync {
namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

}  // namespace

bool installable() { return ::access(tools::resolve(tools::kCodesign).c_str(), X_OK) == 0; }

RuntimePackSummary as_shown(RuntimePackSummary recorded) {
  if (installable()) return recorded;
  recorded.state = "not_installed";
  recorded.detail.clear();
  recorded.updated_at = 0;
  return recorded;
}

threads::RankedMutex& lock() {
  // Allocated once and never freed, so a pass still running while the program exits does not meet
  // a destroyed mutex.
  static auto& mutex = *new threads::RankedMutex(lock_order::kRuntimePackSync);
  return mutex;
}

nlohmann::ordered_json summaries() {
  auto out = nlohmann::ordered_json::array();
  out.push_back(to_json(cell_runtime::current_status()));
  out.push_back(to_json(exo_runtime::current_status()));
  out.push_back(to_json(training_runtime::current_status()));
  return out;
}

Result<std::string> pass(Window on_failure) {
  if (!installable()) return std::string(kNotInstallable);
  return sync_runtime_packs(on_failure);
}

}  // namespace runtime_pack_sync

Result<std::string> sync_runtime_packs(runtime_pack_sync::Window on_failure) {
  if (factory_uninstall::uninstalling()) return fail(std::string(factory_uninstall::kBeingRemoved));
  std::lock_guard hold(runtime_pack_sync::lock());
  // Each runtime's download has a wait budget of its own, the whole schedule of its attempts: the
  // second is never left fewer attempts by the first.
  const std::string base = coordinator::base();
  // A missing session does not end the pass by itself: where host state exists, the installers run
  // without a token and can still confirm a pack that is already current.
  const std::optional<std::string> token = coordinator::load_session(base);
  // Nobody signed in on a Mac that never held host state: nothing to install, nothing to tell.
  if (!token && !host_state_exists()) return std::string("waiting for sign-in; nothing installed yet");

  // A failure of the first step does not skip the second. If Exo succeeds and training fails, the
  // answer is a failure holding only the "MLX training: " line; the success text is dropped.
  std::vector<std::string> done, failed;
  if (auto exo = exo_runtime::sync_runtime(base, token))
    done.push_back(std::move(*exo));
  else
    failed.push_back("Exo private inference: " + exo.error());
  if (auto training = training_runtime::sync_runtime(base, token))
    done.push_back(std::move(*training));
  else
    failed.push_back("MLX training: " + training.error());

  const auto payload = runtime_pack_sync::summaries();
  // Sent even when a step failed, because the other may have changed its record. A failed pass
  // therefore sends both events with the same payload.
  platform::page_events::emit(runtime_pack_sync::kChanged, payload);
  if (!failed.empty()) {
    platform::page_events::emit(runtime_pack_sync::kFailed, payload);
    if (on_failure == runtime_pack_sync::Window::comes_forward) platform::page_events::show_main_window();
    return fail(runtime_pack_sync::joined(failed));
  }
  return runtime_pack_sync::joined(done);
}

Result<std::string> retry_runtime_packs() {
  if (!runtime_pack_sync::installable()) return fail(std::string(runtime_pack_sync::kNotInstallable));
  return sync_runtime_packs(runtime_pack_sync::Window::comes_forward);
}

Result<std::string> install_cell_runtime_pack() {
  std::lock_guard hold(runtime_pack_sync::lock());
  // Its catalog reads and pauses between attempts: one budget, from the start.
  const runtime_pack::ScopedWaitBudget wait_budget;
  const std::string base = coordinator::base();
  const std::optional<std::string> token = coordinator::load_session(base);
  auto outcome = cell_runtime::sync_runtime(base, token);
  platform::page_events::emit(outcome ? runtime_pack_sync::kChanged : runtime_pack_sync::kFailed,
                              runtime_pack_sync::summaries());
  return outcome;
}
