#pragma once
// The runtime-pack sync: one pass brings the inference and training runtimes to their pinned
// releases (downloading only what fails its checks) and tells the pages through the events
// "runtime-pack://changed" and "runtime-pack://failed". Commands retry_runtime_packs and
// install_cell_runtime_pack run under the same lock. Passes wait for each other; none fails
// because another runs. It drives the Customer Cell runtime's installer as well as the two
// runtimes', so it sits above the Cell.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "app/platform/page_events.h"
#include "app/runtimes/runtime_install.h"
#include "common/ranked_mutex.h"
#include "common/result.h"

namespace runtime_pack_sync {

inline constexpr std::string_view kChanged = platform::page_events::kRuntimePackChanged;
inline constexpr std::string_view kFailed = platform::page_events::kRuntimePackFailed;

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
threads::RankedMutex& lock();

// The payload of both events: Customer Cell, Exo private inference, MLX training, in that order,
// read from their status records.
nlohmann::ordered_json summaries();

// Whether a failed pass brings the main window forward besides telling the pages.
enum class Window { stays, comes_forward };

// A pass as the flows that start one run it (start-up and sign-in with the window staying, company
// setup with it coming forward). Where the packs are not installable it runs nothing and answers
// kNotInstallable.
Result<std::string> pass(Window on_failure);

}  // namespace runtime_pack_sync

// One runtime-pack sync pass, wherever the packs may be installed.
Result<std::string> sync_runtime_packs(runtime_pack_sync::Window on_failure);

// `retry_runtime_packs` (no arguments; answers text): exactly one pass, which brings the window
// forward when it fails. The owner asked for the packs: where they are not installable it fails
// with runtime_pack_sync::kNotInstallable rather than report them ready.
Result<std::string> retry_runtime_packs();

// `install_cell_runtime_pack` (no arguments; answers text): the Customer Cell runtime
// installer under the sync's lock, then one event ("changed" on success, "failed" otherwise).
Result<std::string> install_cell_runtime_pack();
