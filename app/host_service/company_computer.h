#pragma once
// Command setup_company_computer: a Mac that a company prepared as a dedicated Agent computer
// becomes a host without anybody signing in. It installs the VM runtime and the host service and
// starts the runtime-pack sync in the background; the host service carries out the enrollment.
//
// The VM runtime install and the runtime-pack sync belong to their own subsystems, which install
// their operations here at start-up. Until one is installed, its step fails with that step's own
// failure text; it never pretends to have run.
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/seam.h"

namespace company_computer {

using Operation = std::function<Result<std::string>()>;

// Installs or re-pins the VM runtime (the body of setup_install_lume). Answers the previous one.
Operation set_lume_installer(Operation install);
// One runtime-pack sync pass (sync_runtime_packs). Answers the previous one.
Operation set_runtime_pack_sync(Operation sync);

// Test seams.
class ScopedLumeInstaller : seam::Scoped<Operation> {
 public:
  explicit ScopedLumeInstaller(Operation install);
};
class ScopedRuntimePackSync : seam::Scoped<Operation> {
 public:
  explicit ScopedRuntimePackSync(Operation sync);
};

// Waits for the background runtime-pack syncs this command started, so that a test starts clean.
void reset_for_tests();

// Command setup_company_computer; only `requested` true counts as the owner asking to join.
Result<std::string> setup_company_computer(std::optional<bool> requested);

}  // namespace company_computer
