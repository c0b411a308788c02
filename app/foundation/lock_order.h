#pragma once
// The order of the program's process-wide locks that are held across calls into other modules.
// A thread that holds one of them takes only locks further down this list, never one above it:
// two threads that both follow the list never wait for each other in a circle. Each lock is a
// function of its module, whose comment points here; a lock that guards one module's own state
// and is held across no such call is taken last and is not listed.
//
//   factory_uninstall::uninstall_lock()     the whole factory uninstall run; it saves the hosted
//                                           Cell, moves it back and purges it below
//   cell_backup::backup_lock()              one hosted Cell backup
//   cell_setup::setup_lock()                a move, return, recovery or purge of the hosted Cell
//   voice_runtime::install_lock()           a voice install, removal or change of its updates
//   runtime_pack_sync::lock()               a runtime-pack pass; it installs the Cell runtime
//   the Cell supervisor's refresh           bringing the supervisor up to this build
//                                           (cell_supervisor::refresh_if_outdated)
//   the Cell runtime's install              (cell_runtime::sync_runtime)
//   the virtual-machine runtime's install   (lume::setup_install_lume); it delivers the sidecars
//   daemon_update_sync()                    a whole update of the host service; it delivers the
//                                           sidecars, then installs the release
//   the sidecars' delivery                  (glassport::sync_bundled_sidecars_to_home)
//   daemon_install_sync()                   one installation of a host-service release
//   coordinator_commands::enrollment_lock() an enrollment, or forgetting one
