#pragma once
// What the move and the recovery share: the setup record they advance phase by phase, and the
// readiness proof they hand to the coordinator.
#include <string>
#include <string_view>

#include "app/cell/cell_setup_internal.h"
#include "app/cell/supervisor_port.h"

namespace cell_setup {

struct SetupFlow {
  const std::string& base;
  const std::string& token;
  const HostIdentity& host;
  CellSetupState& state;

  Status save() {
    state.updatedAt = now();
    return save_state(state);
  }
  Status phase(std::string_view name, bool clear_error = false) {
    state.phase = name;
    if (clear_error) state.error.reset();
    return save();
  }
  Status prove_ready(supervisor_port::Supervisor& supervisor, const ElectionTarget& target) {
    auto proof = supervisor.ready_proof(target.migration_id, state.readinessNonce.value_or(""));
    if (!proof) return fail(proof.error());
    return report_ready(base, host.host_id, host.host_key, target, *proof);
  }
};

}  // namespace cell_setup
