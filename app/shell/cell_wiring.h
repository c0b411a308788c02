#pragma once
// Joins the Customer Cell supervisor to the modules that reach it through a slot: voice's
// supervision loop run in the supervisor process, and the factory uninstall's Customer Cell. It
// lives here because only the program's entry links both sides.

namespace cell_wiring {

// Installs the real supervisor behind every slot; called at the start of both program modes.
void install();

}  // namespace cell_wiring
