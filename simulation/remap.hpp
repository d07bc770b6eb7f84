// The Eulerian remap of the moved state back onto the fixed grid.
#pragma once

namespace remap {

void eulerian_remap(const int& step);

}  // namespace remap
