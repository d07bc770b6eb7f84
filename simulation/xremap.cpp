#include "xremap.hpp"

#include "sweep.hpp"

namespace xremap {

void remap_x()
{
    // by, then bz (both add to bx); momentum vy, vz, vx.
    static constexpr sweep::Plan plan{{1, 2}, {{{1, false}, {2, false}, {0, false}}}};
    sweep::remap_axis<0>(plan);
}

}  // namespace xremap
