#include "sweepy.hpp"

#include "sweep.hpp"

namespace sweepy {

void remap_y()
{
    // bx, then bz (both add to by). Momentum vz, vx, vy: exchanging x and y
    // in the x sweep would give vx, vz, vy; the order only decides how the
    // kinetic-energy changes add up.
    static constexpr sweep::Plan plan{{0, 2}, {{{2, false}, {0, false}, {1, false}}}};
    sweep::remap_axis<1>(plan);
}

}  // namespace sweepy
