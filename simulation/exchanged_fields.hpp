// The fields whose ghost layers the halo exchange and the wall rules fill,
// one row each: the arrays, where their values sit, and the rule of a wall.
#pragma once

#include <array>

#include "array.hpp"
#include "shared_data.hpp"

namespace exchanged {

enum class Centring {
    cell,  // cell centres
    face,  // array m on the faces across axis m (bx on the x faces)
    node,  // cell corners
};

// Whether array m of a field so centred is staggered along `axis`: its
// position 0 lies on the block's lower face, shared with the lower
// neighbour, and its index range starts at -2 there.
constexpr bool staggered(Centring c, int m, int axis)
{
    return c == Centring::node || (c == Centring::face && m == axis);
}

enum class Wall {
    zero_gradient,  // both ghost layers take the nearest interior layer
    magnetic,       // normal component mirrored about the wall face, tangential about the wall
    no_slip,        // 0 on the wall's node layer and beyond
};

struct Field {
    std::array<quor3d::Array3*, 3> arrays;  // in exchange order; unused entries null
    Centring centring;
    Wall wall;
};

inline const Field bfield{{&sd::bx, &sd::by, &sd::bz}, Centring::face, Wall::magnetic};
inline const Field energy{{&sd::energy, nullptr, nullptr}, Centring::cell, Wall::zero_gradient};
inline const Field density{{&sd::rho, nullptr, nullptr}, Centring::cell, Wall::zero_gradient};
inline const Field velocity{{&sd::vx, &sd::vy, &sd::vz}, Centring::node, Wall::no_slip};
inline const Field half_step_velocity{{&sd::vx1, &sd::vy1, &sd::vz1}, Centring::node, Wall::no_slip};

}  // namespace exchanged
