#pragma once
// The body of quorl-host-app's main: the desktop application, or with "--cell-supervisor <path>"
// the Customer Cell supervisor. The entry itself lives in app/shell.
#include <cstdio>
#include <cstdlib>

#include "app/cell/cell_supervisor.h"
#include "app/shell/cell_wiring.h"
#include "app/shell/entry.h"
#include "app/shell/gtk/desktop.h"
#include "app/signals/signals.h"

namespace application_main {

// Runs the program once the process's search path is clean and its signal stack is in place.
inline int run(int argc, char** argv) {
  cell_wiring::install();
  return quorl_host_app::main(argc, argv,
                              {.install_panic_hook = signals::install_panic_hook,
                               .cell_supervisor = cell_supervisor::run_cell_supervisor,
                               .desktop = [argc, argv] {
                                 const int status = quorl_host_lib::run(argc, argv);
                                 // Background tasks may still run; the process ends without
                                 // tearing down what they use.
                                 std::fflush(nullptr);
                                 std::_Exit(status);
                                 return status;
                               }});
}

}  // namespace application_main
