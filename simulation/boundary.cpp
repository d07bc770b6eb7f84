#include "boundary.hpp"

#include <algorithm>
#include <array>

#include "constants.hpp"
#include "haloswap.hpp"
#include "outflowbc.hpp"
#include "shared_data.hpp"

namespace boundary {
namespace {

using haloswap::Family;
using haloswap::Range;
using quor3d::Array3;

enum class Rule {
    zero_gradient,  // energy, rho: both ghost layers take the nearest interior layer
    magnetic,       // normal component mirrored about the wall face, tangential about the wall
    no_slip,        // velocity 0 on the wall's node layer and beyond
};

// A face is a wall when it is of kind "other" and no process lies beyond it.
bool is_wall(int axis, bool upper)
{
    return sd::face_kind(axis, upper) == constants::bc_other && sd::neighbour(axis, upper) == MPI_PROC_NULL;
}

// The extent of a wall plane of `a` across `axis`: the slab extents of the
// exchange, so the walls fill exactly what the exchange fills elsewhere.
struct Plane {
    Range r[3];
};

Plane plane_of(const Array3& a, bool planes, int axis)
{
    Plane p{};
    for (int e = 0; e < 3; ++e)
        if (e != axis) p.r[e] = haloswap::transverse(a, planes, axis, e);
    return p;
}

// Layer `dst` along `axis` takes layer `src`, over the plane `p`.
void copy_layer(Array3& a, const Plane& p, int axis, int dst, int src)
{
    if (axis == 0) {
        for (int k = p.r[2].lo; k <= p.r[2].hi; ++k)
            for (int j = p.r[1].lo; j <= p.r[1].hi; ++j) a(dst, j, k) = a(src, j, k);
        return;
    }
    const int row = p.r[0].hi - p.r[0].lo + 1;
    const int i0 = p.r[0].lo;
    if (axis == 1) {
        for (int k = p.r[2].lo; k <= p.r[2].hi; ++k) std::copy_n(&a(i0, src, k), row, &a(i0, dst, k));
    } else {
        for (int j = p.r[1].lo; j <= p.r[1].hi; ++j) std::copy_n(&a(i0, j, src), row, &a(i0, j, dst));
    }
}

void zero_layer(Array3& a, const Plane& p, int axis, int layer)
{
    if (axis == 0) {
        for (int k = p.r[2].lo; k <= p.r[2].hi; ++k)
            for (int j = p.r[1].lo; j <= p.r[1].hi; ++j) a(layer, j, k) = 0.0;
        return;
    }
    const int row = p.r[0].hi - p.r[0].lo + 1;
    const int i0 = p.r[0].lo;
    if (axis == 1) {
        for (int k = p.r[2].lo; k <= p.r[2].hi; ++k) std::fill_n(&a(i0, layer, k), row, 0.0);
    } else {
        for (int j = p.r[1].lo; j <= p.r[1].hi; ++j) std::fill_n(&a(i0, j, layer), row, 0.0);
    }
}

void apply_rule(Array3& a, Rule rule, bool planes, int axis, bool upper)
{
    const int n = sd::cells(axis);
    const Plane p = plane_of(a, planes, axis);
    if (rule == Rule::no_slip) {
        const int first = upper ? n : -2, last = upper ? n + 2 : 0;
        for (int layer = first; layer <= last; ++layer) zero_layer(a, p, axis, layer);
        return;
    }
    // Two (ghost, source) pairs, nearest ghost layer first.
    std::array<std::array<int, 2>, 2> pairs{};
    const bool normal = rule == Rule::magnetic && a.lower(axis) == -2;
    if (rule == Rule::zero_gradient) {
        pairs = upper ? decltype(pairs){{{n + 1, n}, {n + 2, n}}} : decltype(pairs){{{0, 1}, {-1, 1}}};
    } else if (!normal) {
        pairs = upper ? decltype(pairs){{{n + 1, n}, {n + 2, n - 1}}} : decltype(pairs){{{0, 1}, {-1, 2}}};
    } else if (upper && axis == 0) {
        // bx at the +x wall keeps the boundary-face value in both ghost layers.
        pairs = {{{n + 1, n}, {n + 2, n}}};
    } else {
        pairs = upper ? decltype(pairs){{{n + 1, n - 1}, {n + 2, n - 2}}} : decltype(pairs){{{-1, 1}, {-2, 2}}};
    }
    for (const auto& [dst, src] : pairs) copy_layer(a, p, axis, dst, src);
}

void apply_walls(const std::array<Array3*, 3>& arrays, Rule rule, bool planes, int axis)
{
    // Faces per axis: -z, +z; +x, -x; then -y, +y (the velocity sets +y first).
    const bool upper_first = axis == 0 || (axis == 1 && rule == Rule::no_slip);
    for (bool upper : {upper_first, !upper_first}) {
        if (!is_wall(axis, upper)) continue;
        for (Array3* a : arrays)
            if (a != nullptr) apply_rule(*a, rule, planes, axis, upper);
    }
}

// Exchange and walls, one axis at a time (z, x, y): a wall's ghost layers
// are filled before the next axis ships them to the neighbours, so edges
// where a wall meets a process boundary carry this call's wall values and
// every process count gives the same ghost values. The mirror rules read the
// face position 0 that the exchange along their own axis delivers, so they
// follow it; the velocities are zeroed first, so that with two cells along
// an axis the wall node the slabs carry goes out as 0.
void update(Family family, Rule rule)
{
    const bool planes = haloswap::whole_planes(family);
    const auto arrays = haloswap::members(family);
    const bool walls_first = rule == Rule::no_slip;
    for (int axis : haloswap::axis_order) {
        if (walls_first) apply_walls(arrays, rule, planes, axis);
        haloswap::exchange_axis(family, axis);
        if (!walls_first) apply_walls(arrays, rule, planes, axis);
    }
}

}  // namespace

void set_boundary_conditions()
{
    using constants::bc_open;
    sd::any_open = sd::xbc_left == bc_open || sd::xbc_right == bc_open || sd::ybc_down == bc_open ||
                   sd::ybc_up == bc_open || sd::zbc_front == bc_open || sd::zbc_back == bc_open;
}

void boundary_conditions()
{
    // Damping first, so the neighbours receive the damped velocities.
    outflowbc::damp_boundaries();
    bfield_bcs();
    energy_bcs();
    density_bcs();
    velocity_bcs();
}

void bfield_bcs() { update(Family::bfield, Rule::magnetic); }
void energy_bcs() { update(Family::energy, Rule::zero_gradient); }
void density_bcs() { update(Family::density, Rule::zero_gradient); }
void velocity_bcs() { update(Family::velocity, Rule::no_slip); }
void remap_v_bcs() { update(Family::remap_v, Rule::no_slip); }

}  // namespace boundary
