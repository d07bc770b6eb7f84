// The remap sweep along x.
#pragma once

namespace xremap {

// Maps the state moved along x back onto the fixed grid; collective over comm.
void remap_x();

}  // namespace xremap
