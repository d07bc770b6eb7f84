#include "diagnostics.hpp"

namespace diagnostics {

void set_dt() {}
void output_routines(const int&) {}
// The kinetic energy lost in the remap is not returned as heat yet.
void energy_correction() {}

}  // namespace diagnostics
