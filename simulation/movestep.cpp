#include "movestep.hpp"

#include "shared_data.hpp"

namespace movestep {

// The fluid does not move yet: the step only advances the time.
void eta_calc() {}
void lagrangian_step() { sd::time += sd::dt; }

}  // namespace movestep
