#include "observables.hpp"

namespace observables {

// Not built: a run with obs set writes no observables.
void obs_setup() {}
void obs_store() {}
void obs_close() {}

}  // namespace observables
