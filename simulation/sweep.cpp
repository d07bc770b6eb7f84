#include "sweep.hpp"

#include "axes.hpp"

namespace sweep {

Work& work()
{
    static Work w;
    const std::array<int, 3> block{sd::nx, sd::ny, sd::nz};
    if (w.block == block) return w;
    const int nx = sd::nx, ny = sd::ny, nz = sd::nz;
    const Array3::Bounds lo{-1, -1, -1}, hi{nx + 2, ny + 2, nz + 2};
    w.dm.allocate("dm", lo, hi);
    // A first plane each, so that every window has its own storage from the
    // start; a pass makes room for what it holds.
    auto window = [&](pieces::Window& x, const char* name, int low, bool zeroed = false) {
        x.shape(name, low, nx + 2, low, ny + 2, zeroed);
        x.ensure(1);
    };
    window(w.rho1, "rho1", -1);
    window(w.cv2, "cv2", -1);
    // -2 along the sweep axis, which may be x or y.
    window(w.flux, "flux", -2);
    window(w.width1, "width1", -1);
    window(w.rho_v, "rho_v", -1);
    window(w.rho_v1, "rho_v1", -1);
    // The gathers read ke one face beyond where it is written.
    window(w.ke, "ke", -1, true);
    const std::size_t plane = static_cast<std::size_t>(std::max({nx, ny, nz}) + 2) *
                              static_cast<std::size_t>(std::max({nx, ny, nz}) + 2);
    w.send.assign(plane, 0.0);
    w.recv.assign(plane, 0.0);
    w.block = block;
    return w;
}

namespace {

// Element (a, b, c) given along the sweep axis and its two other axes.
struct Plane {
    int axis, lower, upper;  // sweep axis and its two others, lower < upper

    double& at(Array3& dm, int a, int b, int c) const
    {
        int index[3];
        index[axis] = a;
        index[lower] = b;
        index[upper] = c;
        return dm(index[0], index[1], index[2]);
    }
};

}  // namespace

void dm_bcs(int axis)
{
    Work& w = work();
    Array3& dm = w.dm;
    const Plane plane{axis, axes::lower_other(axis), axes::upper_other(axis)};
    const int n = sd::cells(axis), nb = sd::cells(plane.lower), nc = sd::cells(plane.upper);
    const int count = (nb + 2) * (nc + 2);
    const int lower = sd::neighbour(axis, false), upper = sd::neighbour(axis, true);

    // The lower of the two other axes runs fastest in a message.
    auto pack = [&](int a) {
        double* out = w.send.data();
        for (int c = 0; c <= nc + 1; ++c)
            for (int b = 0; b <= nb + 1; ++b) *out++ = plane.at(dm, a, b, c);
    };
    auto unpack = [&](int a) {
        const double* in = w.recv.data();
        for (int c = 0; c <= nc + 1; ++c)
            for (int b = 0; b <= nb + 1; ++b) plane.at(dm, a, b, c) = *in++;
    };
    auto copy = [&](int to, int from) {
        for (int c = 0; c <= nc + 1; ++c)
            for (int b = 0; b <= nb + 1; ++b) plane.at(dm, to, b, c) = plane.at(dm, from, b, c);
    };
    auto exchange = [&](int send_plane, int dest, int recv_plane, int source) {
        pack(send_plane);
        sd::errcode = MPI_Sendrecv(w.send.data(), count, sd::mpireal, dest, sd::tag, w.recv.data(), count,
                                   sd::mpireal, source, sd::tag, sd::comm, &sd::status);
        if (source != MPI_PROC_NULL) unpack(recv_plane);
    };

    // Face n+1 is the upper neighbour's face 1, face -1 the lower one's n-1;
    // face n, which both blocks hold, stays as each computed it.
    exchange(1, lower, n + 1, upper);
    if (upper == MPI_PROC_NULL) copy(n + 1, n);
    exchange(n - 1, upper, -1, lower);
    if (lower == MPI_PROC_NULL) copy(-1, 0);
}

}  // namespace sweep
