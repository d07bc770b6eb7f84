// The remap sweep along z.
#pragma once

namespace sweepz {

// Maps the state moved along z back onto the fixed grid; collective over comm.
void remap_z();

}  // namespace sweepz
