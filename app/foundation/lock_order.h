#pragma once
// The order of the program's process-wide locks that are held across calls into other modules.
// A thread that holds one of them takes only locks further down this list, never one above it:
// two threads that both follow the list never wait for each other in a circle. Each lock is a
// function of its module, whose comment points here, and a threads::Ranked of its rank below, so
// that the test programs, which check the order on every lock, stop at a wrong nesting and name
// both locks. A lock that guards one module's own state and is held across no such call is taken
// last and is not listed.
#include "common/ranked_mutex.h"

namespace lock_order {

// The whole factory uninstall run; it saves the hosted Cell, moves it back and purges it below.
inline constexpr threads::LockRank kUninstall{1, "factory_uninstall::uninstall_lock()"};
// One hosted Cell backup.
inline constexpr threads::LockRank kCellBackup{2, "cell_backup::backup_lock()"};
// A move, return, recovery or purge of the hosted Cell.
inline constexpr threads::LockRank kCellSetup{3, "cell_setup::setup_lock()"};
// A voice install, removal or change of its updates.
inline constexpr threads::LockRank kVoiceInstall{4, "voice_runtime::install_lock()"};
// A runtime-pack pass; it installs the Cell runtime.
inline constexpr threads::LockRank kRuntimePackSync{5, "runtime_pack_sync::lock()"};
// Bringing the Cell supervisor up to this build (cell_supervisor::refresh_if_outdated).
inline constexpr threads::LockRank kCellSupervisorRefresh{6, "the Cell supervisor's refresh"};
// The Cell runtime's install (cell_runtime::sync_runtime).
inline constexpr threads::LockRank kCellRuntimeInstall{7, "the Cell runtime's install"};
// The virtual-machine runtime's install (lume::setup_install_lume); it delivers the sidecars.
inline constexpr threads::LockRank kLumeInstall{8, "the virtual-machine runtime's install"};
// A whole update of the host service; it delivers the sidecars, then installs the release.
inline constexpr threads::LockRank kDaemonUpdate{9, "daemon_update_sync()"};
// The sidecars' delivery (glassport::sync_bundled_sidecars_to_home).
inline constexpr threads::LockRank kSidecarDelivery{10, "the sidecars' delivery"};
// One installation of a host-service release.
inline constexpr threads::LockRank kDaemonInstall{11, "daemon_install_sync()"};
// An enrollment, or forgetting one.
inline constexpr threads::LockRank kEnrollment{12, "coordinator_commands::enrollment_lock()"};

}  // namespace lock_order
