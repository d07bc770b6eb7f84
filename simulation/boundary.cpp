#include "boundary.hpp"

#include <array>
#include <span>

#include "axes.hpp"
#include "constants.hpp"
#include "haloswap.hpp"
#include "outflowbc.hpp"
#include "shared_data.hpp"
#include "view.hpp"

namespace boundary {
namespace {

using exchanged::bfield;
using exchanged::Centring;
using exchanged::density;
using exchanged::energy;
using exchanged::Field;
using exchanged::half_step_velocity;
using exchanged::velocity;
using exchanged::Wall;
using haloswap::Range;
using quor3d::Array3;
using quor3d::Range3;
using quor3d::View3;

// A face is a wall when it is of kind "other" and no process lies beyond it.
bool is_wall(int axis, bool upper)
{
    return sd::face_kind(axis, upper) == constants::bc_other && sd::neighbour(axis, upper) == MPI_PROC_NULL;
}

// Layers lo..hi along `axis` of a wall plane of `a`, array m of a field of
// centring c, whose extent across the axis is that of the exchange's slabs:
// the walls fill exactly what the exchange fills elsewhere.
Range3 layers(const Array3& a, Centring c, int m, int axis, int lo, int hi)
{
    const int b = axes::lower_other(axis), d = axes::upper_other(axis);
    const Range rb = haloswap::transverse(a, c, m, axis, b), rd = haloswap::transverse(a, c, m, axis, d);
    return axes::box(axis, {lo, hi}, b, rb, rd);
}

// The wall's layer `dst` takes layer `src` of the same array.
template <int Axis>
void copy_layer(View3<double> v, const Range3& layer, int src_minus_dst)
{
    quor3d::for_block(layer, [=](int i, int j, int k) { v(i, j, k) = v.shifted<Axis>(i, j, k, src_minus_dst); });
}

void copy_layer(int axis, View3<double> v, const Range3& layer, int src_minus_dst)
{
    if (axis == 0) copy_layer<0>(v, layer, src_minus_dst);
    else if (axis == 1) copy_layer<1>(v, layer, src_minus_dst);
    else copy_layer<2>(v, layer, src_minus_dst);
}

void zero_layers(View3<double> v, const Range3& layers)
{
    quor3d::for_block(layers, [=](int i, int j, int k) { v(i, j, k) = 0.0; });
}

// The wall rule of field f on array m at the wall across `axis`.
void apply_rule(const Field& f, int m, int axis, bool upper)
{
    Array3& a = *f.arrays[m];
    const Centring c = f.centring;
    const int n = sd::cells(axis);
    const View3<double> v = quor3d::view(a);
    if (f.wall == Wall::no_slip) {
        zero_layers(v, upper ? layers(a, c, m, axis, n, n + 2) : layers(a, c, m, axis, -2, 0));
        return;
    }
    // Two (ghost, source) pairs, nearest ghost layer first.
    std::array<std::array<int, 2>, 2> pairs{};
    const bool normal = f.wall == Wall::magnetic && exchanged::staggered(c, m, axis);
    if (f.wall == Wall::zero_gradient) {
        pairs = upper ? decltype(pairs){{{n + 1, n}, {n + 2, n}}} : decltype(pairs){{{0, 1}, {-1, 1}}};
    } else if (!normal) {
        pairs = upper ? decltype(pairs){{{n + 1, n}, {n + 2, n - 1}}} : decltype(pairs){{{0, 1}, {-1, 2}}};
    } else if (upper && axis == 0) {
        // bx at the +x wall keeps the boundary-face value in both ghost layers.
        pairs = {{{n + 1, n}, {n + 2, n}}};
    } else {
        pairs = upper ? decltype(pairs){{{n + 1, n - 1}, {n + 2, n - 2}}} : decltype(pairs){{{-1, 1}, {-2, 2}}};
    }
    for (const auto& [dst, src] : pairs) copy_layer(axis, v, layers(a, c, m, axis, dst, dst), src - dst);
}

void apply_walls(const Field& f, int axis)
{
    // Faces per axis: -z, +z; +x, -x; then -y, +y (the velocity sets +y first).
    const bool upper_first = axis == 0 || (axis == 1 && f.wall == Wall::no_slip);
    for (bool upper : {upper_first, !upper_first}) {
        if (!is_wall(axis, upper)) continue;
        for (int m = 0; m < 3; ++m)
            if (f.arrays[m] != nullptr) apply_rule(f, m, axis, upper);
    }
}

// Exchange and walls, one axis at a time (z, x, y), for several fields in
// one exchange: a wall's ghost layers are filled before the next axis ships
// them to the neighbours, so edges where a wall meets a process boundary
// carry this call's wall values and every process count gives the same ghost
// values. The mirror rules read the face position 0 that the exchange along
// their own axis delivers, so they follow it; the velocities are zeroed
// first, so that with two cells along an axis the wall node the slabs carry
// goes out as 0.
// `during(part)`, when given, runs for part 0, 1, 2 while the messages of
// the axes z, x, y are in flight.
void update(haloswap::Fields fields, const Interior* during = nullptr)
{
    int part = 0;
    for (int axis : haloswap::axis_order) {
        for (const Field* f : fields)
            if (f->wall == Wall::no_slip) apply_walls(*f, axis);
        haloswap::start_axis(fields, axis);
        if (during != nullptr) (*during)(part);
        ++part;
        haloswap::finish_axis();
        for (const Field* f : fields)
            if (f->wall != Wall::no_slip) apply_walls(*f, axis);
    }
}

}  // namespace

haloswap::Fields largest_refresh()
{
    static constexpr std::array<const Field*, 4> fields{&bfield, &energy, &density, &velocity};
    return fields;
}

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
    refresh_ghost_layers();
}

void refresh_ghost_layers()
{
    // The four fields' rules touch only their own arrays, so one exchange
    // carries them all: what bfield_bcs, energy_bcs, density_bcs and
    // velocity_bcs would leave, one after the other, in a sixth of the
    // messages.
    update(largest_refresh());
}

void bfield_bcs() { update(std::array{&bfield}); }
void energy_bcs() { update(std::array{&energy}); }
void density_bcs() { update(std::array{&density}); }
void velocity_bcs() { update(std::array{&velocity}); }
void remap_v_bcs() { update(std::array{&half_step_velocity}); }
void half_step_velocity_bcs_around(const Interior& interior) { update(std::array{&half_step_velocity}, &interior); }
int half_step_face_final(int axis, bool upper)
{
    const int part = haloswap::order_position(axis);
    // A wall's rule zeroes the layer before its axis's messages leave; a
    // lower neighbour's position n lands in it when they arrive; nothing
    // ever lands in the layer n of a face with an upper neighbour.
    if (is_wall(axis, upper)) return part;
    if (!upper && sd::neighbour(axis, false) != MPI_PROC_NULL) return part + 1;
    return 0;
}
void bfield_energy_bcs() { update(std::array{&bfield, &energy}); }
void energy_density_velocity_bcs_around(const Interior& interior)
{
    update(std::array{&energy, &density, &velocity}, &interior);
}

}  // namespace boundary
