#pragma once
// Joins the Customer Cell supervisor to voice's supervision loop, which the supervisor process
// runs through a slot: voice sits above the Cell, and only the program's entry links both sides.

namespace cell_wiring {

// Installs voice's loop into the supervisor; called at the start of both program modes.
void install();

}  // namespace cell_wiring
