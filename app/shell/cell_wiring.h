#pragma once
// Joins the Customer Cell supervisor to the modules that reach it through a slot: the supervisor
// port the hosting flows and voice read it by, voice's supervision loop run in the supervisor
// process, the factory uninstall's Customer Cell and the replace prompt's question whether its
// service runs. It lives here because only the program's entry links both sides.

namespace cell_wiring {

// Installs the real supervisor behind every slot; called at the start of both program modes.
void install();

}  // namespace cell_wiring
