#pragma once
// Joins the Customer Cell supervisor to the modules that reach it through a slot: the hosting
// flows' supervisor port, the voice runtime's view of the Cell and its supervision loop, the
// factory uninstall's Customer Cell and the replace prompt's question whether its service runs. It lives here because
// only the program's entry links both sides.

namespace cell_wiring {

// Installs the real supervisor behind every slot; called at the start of both program modes.
void install();

}  // namespace cell_wiring
