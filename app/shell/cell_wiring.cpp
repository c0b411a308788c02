/*
 * Registers a callback through which the Cell supervisor runs voice_runtime::supervise() when it
 * chooses.
 */
#include "app/shell/cell_wiring.h"

#include "app/cell/cell_supervisor.h"
#include "app/cell/cell_supervisor_lifecycle.h"
#include "app/voice/voice_runtime.h"

namespace cell_wiring {

void install() {
  cell_supervisor::install_voice_supervise([] { voice_runtime::supervise(); });
}

}  // namespace cell_wiring
