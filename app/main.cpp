// quorl-host-app: the desktop application, or with "--cell-supervisor <path>" the Customer Cell
// supervisor. The entry itself lives in app/shell.
#include <cstdio>
#include <cstdlib>

#include "app/cell/cell_supervisor.h"
#include "app/shell/cell_wiring.h"
#include "app/shell/entry.h"
#include "app/shell/gtk/desktop.h"
#include "app/signals/signals.h"
#include "common/env.h"
#include "common/thread.h"

int main(int argc, char** argv) {
  // Before any library runs or any thread starts: what the process looks up by name, it looks up
  // in absolute folders only, never in the folder it was started from.
  env::clean_process_search_path();
  threads::ensure_alt_stack();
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
