// Synthetic TRACE observables.
#pragma once

namespace observables {

void obs_setup();
void obs_store();
void obs_close();

}  // namespace observables
