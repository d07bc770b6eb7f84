#include "sweep.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "axes.hpp"

namespace sweep {

const Plan plans[3] = {
    // x: by, then bz (both add to bx); momentum vy, vz, vx.
    {{1, 2}, {{{1, false}, {2, false}, {0, false}}}},
    // y: bx, then bz (both add to by). Momentum vz, vx, vy: exchanging x and
    // y in the x sweep would give vx, vz, vy; the order only decides how the
    // kinetic-energy changes add up.
    {{0, 2}, {{{2, false}, {0, false}, {1, false}}}},
    // z: bx, then by (both add to bz): the order of the axes, where
    // exchanging x and z in the x sweep would put by first. Momentum vy, vx,
    // vz; the vx correction alone takes the sign -1 at a face velocity of
    // exactly zero.
    {{0, 1}, {{{1, false}, {0, true}, {2, false}}}},
};

namespace {

// A window of the work set: its name, its lower x and y bound (-2 where
// the sweep axis, x or y, reaches there) and whether its planes enter
// zero-filled.
struct WindowShape {
    pieces::Window Work::*window;
    const char* name;
    int low;
    bool zeroed = false;
};

// The deepest hold of each window over the passes of the sweeps along A
// and the axes after it, in pieces of `depth` planes, from the stages of
// those passes as they are listed for a block of n cells.
template <int A>
void deepest_holds(Work& w, const std::array<int, 3>& n, int depth, std::vector<std::pair<const pieces::Window*, int>>& holds)
{
    Shared s = shared();
    s.n = n;
    WorkViews views = work_views(w);
    list_pass<A>(plans[A], s, views, w);
    const pieces::Schedule schedule(w.stages);
    for (auto& [window, planes] : holds) planes = std::max(planes, schedule.window_planes(*window, depth));
    if constexpr (A < 2) deepest_holds<A + 1>(w, n, depth, holds);
}

// Each window of the work set with the planes it holds at once in the
// deepest of the three sweeps' passes in this block, found from their
// stages as the passes find them (so that the reach a stage declares sizes
// the windows, and a window is never shallower or deeper than that), and
// the spare planes kept beyond them: the one rule by which the windows are
// made and the memory check counts them. A window no stage uses (ke
// without the correction) holds no plane.
template <typename F>
void each_window(Work& w, const std::array<int, 3>& block, F f)
{
    static constexpr WindowShape shapes[] = {
        {&Work::dm, "dm", -1},         {&Work::rho1, "rho1", -1},     {&Work::cv1, "cv1", -1},
        {&Work::cv2, "cv2", -1},       {&Work::width1, "width1", -1}, {&Work::rho_v, "rho_v", -1},
        {&Work::rho_v1, "rho_v1", -1},
        // The gathers read ke one face beyond where it is written.
        {&Work::ke, "ke", -1, true},
    };
    std::vector<std::pair<const pieces::Window*, int>> holds;
    for (const WindowShape& x : shapes) holds.push_back({&(w.*x.window), 0});
    for (const pieces::Window& x : w.flux) holds.push_back({&x, 0});
    deepest_holds<0>(w, block, piece_depth(block), holds);
    w.stages.clear();
    w.windows.clear();
    std::size_t next = 0;
    const auto give = [&](pieces::Window& x, const std::string& name, int low, bool zeroed) {
        const int held = holds[next++].second;
        f(x, name, low, held, pieces::spare_planes(held, block[2]), zeroed);
    };
    for (const WindowShape& x : shapes) give(w.*x.window, x.name, x.low, x.zeroed);
    for (int i = 0; i < 6; ++i) give(w.flux[i], "flux" + std::to_string(i), -2, false);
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
    w.stages.reserve(pieces::max_stages);
    w.windows.reserve(pieces::max_windows);
    each_window(w, block, [](pieces::Window& x, const std::string& name, int low, int held, int spare, bool zeroed) {
        x.shape(name, low, sd::nx + 2, low, sd::ny + 2, zeroed);
        x.ensure(held, spare);
    });
    const std::size_t face = largest_face(block);
    for (int side = 0; side < 2; ++side) {
        w.send[side].assign(face, 0.0);
        w.recv[side].assign(face, 0.0);
    }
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

void remap_x() { remap_axis<0>(plans[0]); }
void remap_y() { remap_axis<1>(plans[1]); }
void remap_z() { remap_axis<2>(plans[2]); }

}  // namespace sweep
