#pragma once
// The runtime-pack sync: one pass brings the inference and training runtimes to their pinned
// releases (downloading only what fails its checks) and tells the interface through the events
// "runtime-pack://changed" and "runtime-pack://failed". Commands retry_runtime_packs and
// install_cell_runtime_pack run under the same lock. Passes wait for each other; none fails
// because another runs.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/runtime_pins.h"
#include "app/platform/page_events.h"
#include "app/runtimes/runtime_install.h"
#include "common/result.h"
#include "common/seam.h"

namespace runtime_pack_sync {

inline constexpr std::string_view kChanged = platform::page_events::kRuntimePackChanged;
inline constexpr std::string_view kFailed = platform::page_events::kRuntimePackFailed;

// What the sync needs of the application; the shell implements it over its windows.
class Events {
 public:
  virtual ~Events() = default;
  // Sends the event with its payload to every window. One that cannot be sent is dropped.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Shows the main window and gives it focus (nothing when there is none).
  virtual void show_main_window() = 0;
};

// The Customer Cell runtime, which lives above this library: its summary and its installer. Until
// its subsystem installs them, the summary reads "not_installed" and the installer fails.
struct CellRuntime {
  std::function<RuntimePackSummary()> current_status;
  std::function<Result<std::string>(const std::string& base, const std::optional<std::string>& token)> sync_runtime;
};
inline constexpr std::string_view kCellSummaryName = runtime_pins::kCellName;
inline constexpr std::string_view kCellPinnedRelease = runtime_pins::kCellRelease;
inline constexpr std::string_view kCellInstallerMissing =
    "the Customer Cell runtime installer is missing from this build";
// Installs the Cell runtime's operations (empty ones put back the stand-ins); answers the previous.
CellRuntime set_cell_runtime(CellRuntime cell);
class ScopedCellRuntime : seam::Scoped<CellRuntime> {
 public:
  explicit ScopedCellRuntime(CellRuntime cell);
};

// Whether the inference and training packs can be installed here: every installed runtime must
// pass the code-signing tool's check, so without that tool none ever can.
bool installable();
// What a pass answers where they cannot, without downloading anything.
inline constexpr std::string_view kNotInstallable =
    "local compute runtimes are not installed: this computer cannot check their code signatures";
// An inference or training runtime as the host status shows it: where the packs cannot be
// installed, whatever an earlier pass recorded, it is simply not installed. An "error" left by a
// pass that could never succeed would ask the owner for a retry that cannot work either.
RuntimePackSummary as_shown(RuntimePackSummary recorded);

// Held by every pass and by `install_cell_runtime_pack` from before the session lookup until their
// events are sent. Its place among the program's locks: app/foundation/lock_order.h.
std::mutex& lock();

// The payload of both events: Customer Cell, Exo private inference, MLX training, in that order,
// read from their status records.
nlohmann::ordered_json summaries();

// One pass as an operation of its own, for the flows that start one and only print its failure
// (the company-computer setup: company_computer::set_runtime_pack_sync(pass_with(events))).
std::function<Result<std::string>()> pass_with(std::shared_ptr<Events> events);

}  // namespace runtime_pack_sync

// One runtime-pack sync pass (start-up, after sign-in, after company setup, `retry_runtime_packs`).
Result<std::string> sync_runtime_packs(runtime_pack_sync::Events& events);

// `retry_runtime_packs` (no arguments; answers text): exactly one pass.
Result<std::string> retry_runtime_packs(runtime_pack_sync::Events& events);

// `install_cell_runtime_pack` (no arguments; answers text): the Customer Cell runtime
// installer under the sync's lock, then one event ("changed" on success, "failed" otherwise).
Result<std::string> install_cell_runtime_pack(runtime_pack_sync::Events& events);
