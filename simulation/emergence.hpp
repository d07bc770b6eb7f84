// Partially ionised plasma physics and Newton cooling.
#pragma once

namespace emergence {

void neutral_fraction();
void perpendicular_resistivity();
void newton_relax();

}  // namespace emergence
