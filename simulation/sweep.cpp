#include "sweep.hpp"

#include <algorithm>
#include <string>

#include "axes.hpp"

namespace sweep {

Work& work()
{
    static Work w;
    const std::array<int, 3> block{sd::nx, sd::ny, sd::nz};
    if (w.block == block) return w;
    const int nx = sd::nx, ny = sd::ny, nz = sd::nz;
    // A first plane each, so that every window has its own storage from the
    // start; the pass makes room for what it holds.
    auto window = [&](pieces::Window& x, const std::string& name, int low, bool zeroed = false) {
        x.shape(name, low, nx + 2, low, ny + 2, zeroed);
        x.ensure(1);
    };
    window(w.dm, "dm", -1);
    window(w.rho1, "rho1", -1);
    window(w.cv1, "cv1", -1);
    window(w.cv2, "cv2", -1);
    // -2 along the sweep axis, which may be x or y.
    for (int f = 0; f < 6; ++f) window(w.flux[f], "flux" + std::to_string(f), -2);
    window(w.width1, "width1", -1);
    window(w.rho_v, "rho_v", -1);
    window(w.rho_v1, "rho_v1", -1);
    // The gathers read ke one face beyond where it is written.
    window(w.ke, "ke", -1, true);
    const std::size_t plane = static_cast<std::size_t>(std::max({nx, ny, nz}) + 2) *
                              static_cast<std::size_t>(std::max({nx, ny, nz}) + 2);
    for (int side = 0; side < 2; ++side) {
        w.send[side].assign(plane, 0.0);
        w.recv[side].assign(plane, 0.0);
    }
    w.block = block;
    return w;
}

double work_bytes(const std::array<int, 3>& block)
{
    // No sweep array is block-sized: the fifteen windows hold a few z planes
    // each, as deep as the stages' lags ask for (24 planes at most, with the
    // kinetic-energy correction on), and never more than the block holds.
    const double nx = block[0], ny = block[1], nz = block[2];
    constexpr double windows = 15.0, deepest = 24.0;
    const double planes = windows * std::min(deepest, nz + 5.0);
    const double plane = (nx + 5.0) * (ny + 5.0);
    const double side = std::max({nx, ny, nz}) + 2.0;
    return sizeof(double) * (planes * plane + 4.0 * side * side);
}

void exchange_faces(int axis)
{
    Work& w = work();
    const int nb = sd::cells(axes::lower_other(axis)), nc = sd::cells(axes::upper_other(axis));
    const int count = (nb + 2) * (nc + 2);
    const int lower = sd::neighbour(axis, false), upper = sd::neighbour(axis, true);
    // Face n+1 is the upper neighbour's face 1, face -1 the lower one's n-1;
    // face n, which both blocks hold, stays as each computed it.
    sd::errcode = MPI_Sendrecv(w.send[0].data(), count, sd::mpireal, lower, sd::tag, w.recv[1].data(), count,
                               sd::mpireal, upper, sd::tag, sd::comm, &sd::status);
    sd::errcode = MPI_Sendrecv(w.send[1].data(), count, sd::mpireal, upper, sd::tag, w.recv[0].data(), count,
                               sd::mpireal, lower, sd::tag, sd::comm, &sd::status);
}

// x: by, then bz (both add to bx); momentum vy, vz, vx.
void remap_x()
{
    static constexpr Plan plan{{1, 2}, {{{1, false}, {2, false}, {0, false}}}};
    remap_axis<0>(plan);
}

// y: bx, then bz (both add to by). Momentum vz, vx, vy: exchanging x and y
// in the x sweep would give vx, vz, vy; the order only decides how the
// kinetic-energy changes add up.
void remap_y()
{
    static constexpr Plan plan{{0, 2}, {{{2, false}, {0, false}, {1, false}}}};
    remap_axis<1>(plan);
}

// z: bx, then by (both add to bz): the order of the axes, where exchanging
// x and z in the x sweep would put by first. Momentum vy, vx, vz; the vx
// correction alone takes the sign -1 at a face velocity of exactly zero.
void remap_z()
{
    static constexpr Plan plan{{0, 1}, {{{1, false}, {0, true}, {2, false}}}};
    remap_axis<2>(plan);
}

}  // namespace sweep
