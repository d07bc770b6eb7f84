#include "sweep.hpp"

#include <algorithm>
#include <string>

#include "axes.hpp"

namespace sweep {

namespace {

// A window of the work set with the planes the deepest sweep's pass holds
// of it at a time in pieces of one plane (the z sweep's: along z the
// stages' stencils and lags add up), without and with the kinetic-energy
// correction; a deeper piece holds as many more. pieces::run stops a
// pass that needs more, so a change to a stage's reach that deepens a
// window shows at once.
struct WindowSize {
    pieces::Window Work::*window;
    const char* name;
    int low;  // lower x and y bound: -2 where the sweep axis, x or y, reaches there
    int planes, planes_rke;
    bool zeroed = false;
};

// The flux windows are an array; each of the rest is named by its member.
// Each comes with the planes its stages hold in this block (more for deeper
// pieces) and the spare planes kept beyond them: the one rule by which the
// windows are made and the memory check counts them.
template <typename F>
void each_window(Work& w, const std::array<int, 3>& block, F f)
{
    static constexpr WindowSize sizes[] = {
        {&Work::dm, "dm", -1, 6, 8},
        {&Work::rho1, "rho1", -1, 4, 4},
        {&Work::cv1, "cv1", -1, 6, 8},
        {&Work::cv2, "cv2", -1, 6, 8},
        {&Work::width1, "width1", -1, 5, 5},
        {&Work::rho_v, "rho_v", -1, 3, 5},
        {&Work::rho_v1, "rho_v1", -1, 2, 4},
        // The gathers read ke one face beyond where it is written; unused
        // without the correction.
        {&Work::ke, "ke", -1, 1, 4, true},
    };
    const int deeper = piece_depth(block) - 1;
    const auto give = [&](pieces::Window& x, const std::string& name, int low, int planes, int planes_rke, bool zeroed) {
        const int held = (sd::rke ? planes_rke : planes) + deeper;
        f(x, name, low, held, pieces::spare_planes(held, block[2]), zeroed);
    };
    for (const WindowSize& x : sizes) give(w.*x.window, std::string(x.name), x.low, x.planes, x.planes_rke, x.zeroed);
    static constexpr int flux_planes_rke[6] = {3, 3, 3, 3, 4, 5};
    for (int i = 0; i < 6; ++i) give(w.flux[i], "flux" + std::to_string(i), -2, 3, flux_planes_rke[i], false);
}


// The largest face of dm that a sweep ships: faces span 0..n+1 along the
// two other axes.
std::size_t largest_face(const std::array<int, 3>& block)
{
    std::size_t face = 0;
    for (int a = 0; a < 3; ++a)
        face = std::max(face, static_cast<std::size_t>(block[axes::lower_other(a)] + 2) *
                                  static_cast<std::size_t>(block[axes::upper_other(a)] + 2));
    return face;
}

}  // namespace

Work& work()
{
    static Work w;
    const std::array<int, 3> block{sd::nx, sd::ny, sd::nz};
    if (w.block == block && w.rke == sd::rke) return w;
    each_window(w, block, [](pieces::Window& x, const std::string& name, int low, int held, int spare, bool zeroed) {
        x.shape(name, low, sd::nx + 2, low, sd::ny + 2, zeroed);
        x.ensure(held, spare);
    });
    const std::size_t face = largest_face(block);
    for (int side = 0; side < 2; ++side) {
        w.send[side].assign(face, 0.0);
        w.recv[side].assign(face, 0.0);
    }
    w.stages.reserve(pieces::max_stages);
    w.windows.reserve(pieces::max_windows);
    w.block = block;
    w.rke = sd::rke;
    return w;
}

double work_bytes(const std::array<int, 3>& block)
{
    // No sweep array is block-sized: the windows hold a few z planes each.
    const double nx = block[0], ny = block[1];
    double planes = 0.0;
    Work unallocated;
    each_window(unallocated, block, [&](pieces::Window&, const std::string&, int low, int held, int spare, bool) {
        planes += (held + spare) * (nx + 3.0 - low) * (ny + 3.0 - low);
    });
    return sizeof(double) * (planes + 4.0 * static_cast<double>(largest_face(block)));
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
