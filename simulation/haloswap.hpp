// Exchange of ghost layers with the neighbouring processes.
//
// Every refresh goes along z, then x, then y. No diagonal messages are sent:
// each later axis ships slabs that include the ghost layers the earlier axes
// filled, so edges and corners arrive from the diagonal neighbours in at most
// three hops. Along a staggered axis position 0 is shared with the lower
// neighbour and always ends with the lower neighbour's position n.
//
// One axis of a refresh is one message per face and direction, whatever the
// number of arrays: the slabs of every array refreshed together are packed
// into one buffer. A face without a neighbour process (MPI_PROC_NULL) sends
// and receives nothing; the wall rules and the open boundaries fill it.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>

#include "array.hpp"
#include "axes.hpp"
#include "exchanged_fields.hpp"

namespace haloswap {

// The full exchanges (z, x, y) of the five exchanged fields.
void bfield_mpi();    // bx, by, bz
void energy_mpi();    // energy
void density_mpi();   // rho
void velocity_mpi();  // vx, vy, vz
void remap_v_mpi();   // vx1, vy1, vz1

// The fields of one refresh.
using Fields = std::span<const exchanged::Field* const>;

// Array axes (0 x, 1 y, 2 z) in the order every exchange visits them.
inline constexpr std::array<int, 3> axis_order{2, 0, 1};
// Where an axis stands in that order.
constexpr int order_position(int axis)
{
    for (int i = 0; i < 3; ++i)
        if (axis_order[i] == axis) return i;
    return 3;
}

// One axis of a refresh of the given fields together: a full refresh is
// this for each axis of `axis_order` in turn, and the wall rules run between
// the axes (see boundary). Collective over the neighbours along `axis`.
void exchange_axis(Fields fields, int axis);

// exchange_axis in two halves, so that work that touches none of the ghost
// layers the axis fills can run while its messages travel: start_axis
// posts the receives and packs and sends the slabs, finish_axis waits for
// the slabs and unpacks them. The same messages in the same order, so the
// same ghost values. One axis may be in flight at a time.
void start_axis(Fields fields, int axis);
void finish_axis();

using Range = axes::Span;

// An array's index bounds, per axis.
struct Bounds {
    std::array<int, 3> lower, upper;
};

// Extent across `axis` (along the transverse axis `across`) of the slabs of
// `axis`, for array a, array m of a field of centring c; the wall rules use
// the same extents. Node-centred fields ship whole planes; the others
// cover, across each axis, the interior only along axes not yet exchanged.
Range transverse(const quor3d::Array3& a, exchanged::Centring c, int m, int axis, int across);
Range transverse(const Bounds& a, exchanged::Centring c, int m, int axis, int across);

// The message buffers are made once for the largest refresh of the run, so
// that no refresh allocates: reserve_buffers makes them for a refresh of
// `fields` of the present arrays along the axes this process exchanges
// along with other processes (with one process along a periodic axis, its
// slabs are copied to its own ghosts); buffer_elements is their size for
// arrays of the bounds `bounds` gives and the axes `exchanged` marks, for
// the start-up memory check. A larger refresh would grow them.
void reserve_buffers(Fields fields);
std::size_t buffer_elements(Fields fields, const std::function<Bounds(const quor3d::Array3&)>& bounds,
                            const std::array<bool, 3>& exchanged);
// Bytes the buffers hold now.
std::size_t buffer_bytes();

}  // namespace haloswap
