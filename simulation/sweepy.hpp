// The remap sweep along y.
#pragma once

namespace sweepy {

// Maps the state moved along y back onto the fixed grid; collective over comm.
void remap_y();

}  // namespace sweepy
