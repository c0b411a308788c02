// quorl-host-app: the desktop application, or with "--cell-supervisor <path>" the Customer Cell
// supervisor.
#include "app/shell/gtk/application_main.h"
#include "common/env.h"
#include "common/thread.h"

int main(int argc, char** argv) {
  // Before any library runs or any thread starts: what the process looks up by name, it looks up
  // in absolute folders only, never in the folder it was started from.
  env::clean_process_search_path();
  threads::ensure_alt_stack();
  return application_main::run(argc, argv);
}
