#include "remap.hpp"

namespace remap {

// Not built yet: the moved state is left as it is.
void eulerian_remap(const int&) {}

}  // namespace remap
