#include "app/runtimes/runtime_pack_sync.h"

#include <fmt/format.h>
#include <unistd.h>

#include <vector>

#include "app/coordinator/coordinator.h"
#include "app/foundation/host_config.h"
#include "app/foundation/removal_flag.h"
#include "app/runtimes/exo_runtime.h"
#include "app/runtimes/runtime_pack.h"
#include "app/runtimes/training_runtime.h"
#include "common/tools.h"

namespace runtime_pack_sync {
namespace {

CellRuntime stand_in() {
  return {
      [] {
        return RuntimePackSummary{std::string(kCellSummaryName), "not_installed", std::string(kCellPinnedRelease), "",
                                  0};
      },
      [](const std::string&, const std::optional<std::string>&) {
        return Result<std::string>(fail(std::string(kCellInstallerMissing)));
      },
  };
}

// Allocated once and never deleted, so the slot stays usable while other statics are being
// destroyed at exit.
seam::Slot<CellRuntime>& cell_slot() {
  static auto& slot = *new seam::Slot<CellRuntime>(stand_in());
  return slot;
}

CellRuntime complete(CellRuntime cell) {
  const CellRuntime fallback = stand_in();
  if (!cell.current_status) cell.current_status = fallback.current_status;
  if (!cell.sync_runtime) cell.sync_runtime = fallback.sync_runtime;
  return cell;
}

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

// Without an executable codesign tool, whatever was recorded is shown as not installed, with
// detail and time cleared; the remaining fields pass through.
RuntimePackSummary as_shown(RuntimePackSummary recorded) {
  if (installable()) return recorded;
  recorded.state = "not_installed";
  recorded.detail.clear();
  recorded.updated_at = 0;
  return recorded;
}

CellRuntime set_cell_runtime(CellRuntime cell) { return cell_slot().exchange(complete(std::move(cell))); }

ScopedCellRuntime::ScopedCellRuntime(CellRuntime cell) : Scoped(cell_slot(), complete(std::move(cell))) {}

std::mutex& lock() {
  static auto& mutex = *new std::mutex;
  return mutex;
}

// Takes no lock itself: the sync and the cell install call it while holding lock(), and locking
// that non-recursive mutex again would deadlock.
nlohmann::ordered_json summaries() {
  auto out = nlohmann::ordered_json::array();
  out.push_back(to_json(cell_slot().get().current_status()));
  out.push_back(to_json(exo_runtime::current_status()));
  out.push_back(to_json(training_runtime::current_status()));
  return out;
}

// The returned function shares ownership of the events, so they live as long as any copy of it.
std::function<Result<std::string>()> pass_with(std::shared_ptr<Events> events) {
  return [events = std::move(events)] { return sync_runtime_packs(*events); };
}

}  // namespace runtime_pack_sync

Result<std::string> sync_runtime_packs(runtime_pack_sync::Events& events) {
  if (factory_uninstall::uninstalling()) return fail(std::string(factory_uninstall::kBeingRemoved));
  std::lock_guard hold(runtime_pack_sync::lock());
  // Each runtime's download has a wait budget of its own, the whole schedule of its attempts: the
  // second is never left fewer attempts by the first.
  const std::string base = coordinator::base();
  const std::optional<std::string> token = coordinator::load_session(base);
  // Nobody signed in on a Mac that never held host state: nothing to install, nothing to tell.
  if (!token && !host_state_exists()) return std::string("waiting for sign-in; nothing installed yet");

  std::vector<std::string> done, failed;
  // A failure here is only noted, and training still gets its turn.
  if (auto exo = exo_runtime::sync_runtime(base, token))
    done.push_back(std::move(*exo));
  else
    failed.push_back("Exo private inference: " + exo.error());
  if (auto training = training_runtime::sync_runtime(base, token))
    done.push_back(std::move(*training));
  else
    failed.push_back("MLX training: " + training.error());

  // Taken after both runtimes ran, so the changed and failed events carry the same snapshot.
  const auto payload = runtime_pack_sync::summaries();
  events.emit(runtime_pack_sync::kChanged, payload);
  if (!failed.empty()) {
    events.emit(runtime_pack_sync::kFailed, payload);
    events.show_main_window();
    // One failure makes the whole pass an error that lists failures only: if exo succeeds and
    // training fails, the exo line is dropped.
    return fail(runtime_pack_sync::joined(failed));
  }
  return runtime_pack_sync::joined(done);
}

Result<std::string> retry_runtime_packs(runtime_pack_sync::Events& events) { return sync_runtime_packs(events); }

Result<std::string> install_cell_runtime_pack(runtime_pack_sync::Events& events) {
  std::lock_guard hold(runtime_pack_sync::lock());
  // Its catalog reads and pauses between attempts: one budget, from the start.
  const runtime_pack::ScopedWaitBudget wait_budget;
  const std::string base = coordinator::base();
  const std::optional<std::string> token = coordinator::load_session(base);
  // A copy, so replacing the slot's runtime meanwhile does not affect this install.
  const auto cell = runtime_pack_sync::cell_slot().get();
  auto outcome = cell.sync_runtime(base, token);
  // Exactly one event goes out here, whereas a failed sync pass emits both.
  events.emit(outcome ? runtime_pack_sync::kChanged : runtime_pack_sync::kFailed, runtime_pack_sync::summaries());
  return outcome;
}
