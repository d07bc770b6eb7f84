#include "sweepz.hpp"

#include "sweep.hpp"

namespace sweepz {

void remap_z()
{
    // bx, then by (both add to bz): the order of the axes, where exchanging
    // x and z in the x sweep would put by first. Momentum vy, vx, vz; the vx
    // correction alone takes the sign -1 at a face velocity of exactly zero.
    static constexpr sweep::Plan plan{{0, 1}, {{{1, false}, {0, true}, {2, false}}}};
    sweep::remap_axis<2>(plan);
}

}  // namespace sweepz
