#include "haloswap.hpp"

#include <mpi.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "shared_data.hpp"

namespace haloswap {
namespace {

using quor3d::Array3;

struct Box {
    std::array<int, 3> lo, hi;
    int count() const { return (hi[0] - lo[0] + 1) * (hi[1] - lo[1] + 1) * (hi[2] - lo[2] + 1); }
};

// Message buffers, sized for the largest slab of the local block the first
// time a block of that size is exchanged, so no call allocates.
std::vector<double> send_buffer, recv_buffer;
std::array<int, 3> buffer_block{-1, -1, -1};

void size_buffers()
{
    const std::array<int, 3> block{sd::nx, sd::ny, sd::nz};
    if (block == buffer_block) return;
    std::size_t largest = 0;
    for (int d = 0; d < 3; ++d) {
        std::size_t plane = 1;
        for (int e = 0; e < 3; ++e)
            if (e != d) plane *= static_cast<std::size_t>(block[e] + 5);
        largest = std::max(largest, 3 * plane);
    }
    send_buffer.assign(largest, 0.0);
    recv_buffer.assign(largest, 0.0);
    buffer_block = block;
}


int order_position(int axis)
{
    return static_cast<int>(std::find(axis_order.begin(), axis_order.end(), axis) - axis_order.begin());
}

void pack(const Array3& a, const Box& b, double* out)
{
    const int row = b.hi[0] - b.lo[0] + 1;
    for (int k = b.lo[2]; k <= b.hi[2]; ++k)
        for (int j = b.lo[1]; j <= b.hi[1]; ++j) {
            out = std::copy_n(&a(b.lo[0], j, k), row, out);
        }
}

void unpack(Array3& a, const Box& b, const double* in)
{
    const int row = b.hi[0] - b.lo[0] + 1;
    for (int k = b.lo[2]; k <= b.hi[2]; ++k)
        for (int j = b.lo[1]; j <= b.hi[1]; ++j) {
            std::copy_n(in, row, &a(b.lo[0], j, k));
            in += row;
        }
}

// A box of whole x-y planes is one contiguous stretch of the array.
bool contiguous(const Array3& a, const Box& b)
{
    return b.lo[0] == a.lower(0) && b.hi[0] == a.upper(0) && b.lo[1] == a.lower(1) && b.hi[1] == a.upper(1);
}

// One paired send-receive. The send slab is always packed: with two cells
// along a staggered axis the upward send slab overlaps the receive slab. A
// receive from MPI_PROC_NULL leaves the array untouched.
void send_receive(Array3& a, const Box& send, int dest, const Box& recv, int source)
{
    const int count = send.count();
    if (dest != MPI_PROC_NULL) pack(a, send, send_buffer.data());
    const bool direct = contiguous(a, recv);
    double* target = direct ? &a(recv.lo[0], recv.lo[1], recv.lo[2]) : recv_buffer.data();
    sd::errcode = MPI_Sendrecv(send_buffer.data(), count, sd::mpireal, dest, sd::tag, target, count, sd::mpireal,
                               source, sd::tag, sd::comm, &sd::status);
    if (!direct && source != MPI_PROC_NULL) unpack(a, recv, recv_buffer.data());
}

void exchange_array(Array3& a, bool planes, int axis)
{
    const int n = sd::cells(axis);
    const bool staggered = a.lower(axis) == -2;
    Box slab{};
    for (int e = 0; e < 3; ++e) {
        if (e == axis) continue;
        const Range r = transverse(a, planes, axis, e);
        slab.lo[e] = r.lo;
        slab.hi[e] = r.hi;
    }
    auto layers = [&](int lo, int hi) {
        Box b = slab;
        b.lo[axis] = lo;
        b.hi[axis] = hi;
        return b;
    };
    const int lower = sd::neighbour(axis, false), upper = sd::neighbour(axis, true);
    const int top = staggered ? n - 2 : n - 1;  // the upward slab carries position n on a staggered axis
    const int ghost = staggered ? -2 : -1;
    auto downward = [&] { send_receive(a, layers(1, 2), lower, layers(n + 1, n + 2), upper); };
    auto upward = [&] { send_receive(a, layers(top, n), upper, layers(ghost, 0), lower); };
    if (axis == 1) {
        upward();
        downward();
    } else {
        downward();
        upward();
    }
}

void exchange(Family family)
{
    for (int axis : axis_order) exchange_axis(family, axis);
}

}  // namespace

std::array<quor3d::Array3*, 3> members(Family family)
{
    switch (family) {
    case Family::bfield: return {&sd::bx, &sd::by, &sd::bz};
    case Family::energy: return {&sd::energy, nullptr, nullptr};
    case Family::density: return {&sd::rho, nullptr, nullptr};
    case Family::velocity: return {&sd::vx, &sd::vy, &sd::vz};
    case Family::remap_v: return {&sd::vx1, &sd::vy1, &sd::vz1};
    }
    return {nullptr, nullptr, nullptr};
}

bool whole_planes(Family family) { return family == Family::velocity || family == Family::remap_v; }

Range transverse(const quor3d::Array3& a, bool planes, int axis, int across)
{
    if (planes || order_position(across) < order_position(axis)) return {a.lower(across), a.upper(across)};
    return {1, sd::cells(across)};
}

void exchange_axis(Family family, int axis)
{
    size_buffers();
    const bool planes = whole_planes(family);
    for (Array3* a : members(family))
        if (a != nullptr) exchange_array(*a, planes, axis);
}

void bfield_mpi() { exchange(Family::bfield); }
void energy_mpi() { exchange(Family::energy); }
void density_mpi() { exchange(Family::density); }
void velocity_mpi() { exchange(Family::velocity); }
void remap_v_mpi() { exchange(Family::remap_v); }

}  // namespace haloswap
