#pragma once
// The commands that read and change the host controls. Once this Mac has a host id or the host
// service's socket exists, the host service owns the controls and compares every change with the
// value the interface last read; before that the application stores them itself.
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

#include "app/foundation/host_config.h"
#include "common/result.h"

namespace host_controls_commands {

// Command host_controls: the host service's controls while its socket exists (the company overlay
// added unless it sent its own), else the local ones. Fails only where the local ones are needed
// and the settings file is there but refused (host_config::read_controls).
Result<host_config::HostControls> host_controls();
// The same with a limit on the host service's answer: a service that never answers counts as absent.
Result<host_config::HostControls> host_controls_within(std::optional<std::chrono::milliseconds> time_limit);

// Command update_host_controls: the stored controls, or why nothing was stored.
Result<host_config::HostControls> update_host_controls(const host_config::HostControls& controls,
                                                       const host_config::HostControls& expected_controls);

// Command stop_learning: turns apprentice mode off in one save; answers null.
Result<nlohmann::json> stop_learning();

}  // namespace host_controls_commands
