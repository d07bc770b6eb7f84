// The body of a directional remap sweep, written once for the three axes.
//
// A sweep maps the state that the Lagrangian step moved along its axis A
// back onto the fixed cells by differencing fluxes through the fixed faces:
// mass, specific internal energy and the two face fluxes of the field that
// lie across A (constrained transport: each edge flux goes into the two
// faces that share the edge), then the three velocity components on the
// nodes. `remap_x`, `remap_y` and `remap_z` instantiate `remap_axis` with
// the `Plan` of their axis, which names the few places where the axis
// departs from a plain exchange of axes.
//
// Each step of a sweep is a stage named for what it computes; `remap_axis`
// runs them all in one pass over the block, a z plane at a time, with the
// work arrays held as windows of a few planes (pieces.hpp). A stage's
// declared reach along z, written beside its loop, is what keeps that pass
// equal to running the stages one after the other: change it with the
// stage's stencil.
//
// B and C are the two other axes, B < C. Every loop runs z outermost and x
// innermost; upwind choices are 0/1 weights, never branches on the data.
// The order of every floating-point sum and product is part of the result
// (process-count independence, bit for bit): keep it when editing.
#pragma once

#include <mpi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "array.hpp"
#include "axes.hpp"
#include "boundary.hpp"
#include "pieces.hpp"
#include "shared_data.hpp"
#include "view.hpp"

namespace sweep {

using quor3d::Array3;
using quor3d::Range3;
using quor3d::View1;
using quor3d::View3;

// Work arrays of the sweeps, shared by the three (they never run at the
// same time). None is block-sized: a sweep is one pass over the block, and
// they are windows of a few z planes (pieces.hpp). Every element a stage
// reads was written earlier in the same pass, but for the ring of ke
// beyond the nodes, which stays zero: its planes enter their window
// zero-filled.
struct Work {
    pieces::Window dm;       // mass through each face along A; later through each node face
    pieces::Window rho1;     // density at the start of the sweep
    pieces::Window cv1;      // cell volume before the sweep; later the node volume
    pieces::Window cv2;      // cell volume after the sweep; later the node volume
    // Edge, energy and momentum fluxes, the middle of every two-stage step:
    // one array for each use (see `Flux`), so that no stage waits for the
    // readers of another stage's flux.
    std::array<pieces::Window, 6> flux;
    pieces::Window width1;   // Lagrangian width along A of each cell; later of each node volume
    pieces::Window rho_v;    // node density before the sweep
    pieces::Window rho_v1;   // node density after the sweep
    pieces::Window ke;       // kinetic-energy change per node face; zero beyond the nodes, where none is written
    // dm on the faces 1 and n-1 along A, for the lower and the upper
    // neighbour; on the faces -1 and n+1, from them.
    // Each holds the largest face of the three axes.
    std::array<std::vector<double>, 2> send, recv;
    // The stages and windows of the pass, kept so that a sweep allocates
    // nothing: room for as many as a pass may have.
    std::vector<pieces::Stage> stages;
    std::vector<pieces::Windowed> windows;
    // The block and the correction setting the set is sized for.
    std::array<int, 3> block{-1, -1, -1};
    bool rke = false;
};

// The uses of the flux arrays: the two field components in the order they
// are carried, the energy, the three velocity components in the order they
// are remapped.
enum Flux { flux_of_field = 0, flux_of_energy = 2, flux_of_momentum = 3 };

// The work set, allocated for the present block size and rke on first use
// (start-up makes that use, so that no step allocates).
Work& work();

// Bytes of that work set for a block of the given cells and the present
// rke, for the start-up memory check.
double work_bytes(const std::array<int, 3>& block);

// Sweep flags: 1 while that axis's sweep is still to come in this remap.
inline int& pass(int axis) { return axis == 0 ? sd::xpass : axis == 1 ? sd::ypass : sd::zpass; }

namespace detail {

// Element shifted by d along axis D.
template <int D, typename T>
inline T& at(const View3<T>& v, int i, int j, int k, int d)
{
    return v.template shifted<D>(i, j, k, d);
}

// -1 for a negative value, +1 otherwise (a zero of either sign included).
inline double sign(double x) { return x < 0.0 ? -1.0 : 1.0; }

// Mean of the advection velocity along D over the four nodes of the
// D-face of cell (i, j, k), lower transverse axis first.
template <int D>
inline double face_mean(const View3<double>& v1, int i, int j, int k)
{
    constexpr int B = axes::lower_other(D), C = axes::upper_other(D);
    return 0.25 * (v1(i, j, k) + at<B>(v1, i, j, k, -1) + at<C>(v1, i, j, k, -1) +
                   at<C>(v1, i - (B == 0), j - (B == 1), k, -1));
}

}  // namespace detail

// The monotone, Courant-number-weighted upwind limiter at one face, with
// the transported values q(k-1) .. q(k+2) around it and velocity v. The
// candidates come in (lower, upper) pairs, of which p selects the upwind
// one. Nothing is clamped: c may exceed 1.
struct Samples {
    double qm1, q0, q1, q2;  // q(k-1) .. q(k+2)
};

// The four samples of view q along A around face (i, j, k).
template <int A>
[[gnu::always_inline]] inline Samples samples(const View3<double>& q, int i, int j, int k)
{
    using detail::at;
    return {at<A>(q, i, j, k, -1), q(i, j, k), at<A>(q, i, j, k, 1), at<A>(q, i, j, k, 2)};
}

// Where the samples stand on the fixed grid along the sweep axis.
struct Spacing {
    double central;               // distance of the central jump q1 - q0
    double upwind_lo, upwind_hi;  // distance of the upwind jump: lower and upper candidate
    double width_lo, width_hi;    // fixed width of the upwind cell: lower and upper candidate
};

// Around face a of a cell quantity: the distances are those of the cell
// centres (dc), the widths those of the cells (db).
[[gnu::always_inline]] inline Spacing cell_spacing(const View1<const double>& dc, const View1<const double>& db, int a)
{
    return {dc(a), dc(a - 1), dc(a + 1), db(a), db(a + 1)};
}

// Around node face a of a node quantity: the nodes lie a cell width apart,
// and a node volume is as wide as the distance of the cell centres.
[[gnu::always_inline]] inline Spacing node_spacing(const View1<const double>& db, const View1<const double>& dc, int a)
{
    return {db(a + 1), db(a), db(a + 2), dc(a), dc(a + 1)};
}

struct Limited {
    double c;     // Courant number
    double corr;  // limited correction, carrying the sign sv
};

// p: 1 when v > 0, 0 otherwise (zero selects the upper side), formed by
// the caller, which takes it for its own upwind choices too (formed here,
// the vectorised loops come out longer); sv: the sign the correction
// takes; l_lo, l_hi: the Lagrangian width of the upwind sample, lower and
// upper candidate.
inline Limited limit(double v, double p, double sv, double dt, double l_lo, double l_hi, const Samples& q,
                     const Spacing& g)
{
    const double pu = 1.0 - p;
    const double c = std::abs(v) * dt / (p * l_lo + pu * l_hi);
    const double d1 = q.q1 - q.q0;
    const double dup = p * (q.q0 - q.qm1) + pu * (q.q2 - q.q1);
    const double gradient = ((2.0 - c) * std::abs(d1) / g.central +
                             (1.0 + c) * std::abs(dup) / (p * g.upwind_lo + pu * g.upwind_hi)) /
                            6.0;
    const double s = (detail::sign(d1) + detail::sign(dup)) / 2.0;
    const double w = p * g.width_lo + pu * g.width_hi;
    const double corr = sv * s * std::min(std::min(w * std::abs(gradient), std::abs(d1)), std::abs(dup));
    return {c, corr};
}

// Upwind flux of a cell or face quantity: (max(v,0) q(k) + min(v,0) q(k+1)
// + v (1 - c) corr), to be multiplied by dt and any area by the caller.
inline double upwind(double v, double q0, double q1, const Limited& l)
{
    return std::max(v, 0.0) * q0 + std::min(v, 0.0) * q1 + v * (1.0 - l.c) * l.corr;
}

// Views of the shared state that every sweep reads, with the per-axis
// widths indexed by axis.
struct Shared {
    pieces::Owned rho, energy, delta_ke;
    View3<const double> cv;
    std::array<pieces::Owned, 3> v, v1, b;
    std::array<View1<const double>, 3> db, dc;  // fixed cell widths, centre distances
    double dt;
    std::array<int, 3> n;
};

inline Shared shared()
{
    using pieces::owned;
    using quor3d::cview;
    return {owned(sd::rho),
            owned(sd::energy),
            owned(sd::delta_ke),
            cview(sd::cv),
            {owned(sd::vx), owned(sd::vy), owned(sd::vz)},
            {owned(sd::vx1), owned(sd::vy1), owned(sd::vz1)},
            {owned(sd::bx), owned(sd::by), owned(sd::bz)},
            {cview(sd::dxb), cview(sd::dyb), cview(sd::dzb)},
            {cview(sd::dxc), cview(sd::dyc), cview(sd::dzc)},
            sd::dt,
            {sd::nx, sd::ny, sd::nz}};
}

// The views of the work set; a pass points those of the windows at the
// planes it holds.
struct WorkViews {
    pieces::Owned rho1, dm, cv1, cv2, width1, rho_v, rho_v1, ke;
    std::array<pieces::Owned, 6> fluxes;
};

inline WorkViews work_views(Work& w)
{
    WorkViews v;
    v.rho1 = w.rho1.view();
    v.dm = w.dm.view();
    v.cv1 = w.cv1.view();
    v.cv2 = w.cv2.view();
    v.width1 = w.width1.view();
    v.rho_v = w.rho_v.view();
    v.rho_v1 = w.rho_v1.view();
    v.ke = w.ke.view();
    for (int f = 0; f < 6; ++f) v.fluxes[f] = w.flux[f].view();
    return v;
}

// Sends dm on the faces 1 and n-1 along `axis` (work().send) to the lower
// and the upper neighbour and receives theirs for the faces n+1 and -1
// (work().recv). A face spans 0..n+1 on the two other axes, the lower one
// fastest. Collective over comm.
void exchange_faces(int axis);

// The Lagrangian width along A of cell (i, j, k).
template <int A>
[[gnu::always_inline]] inline double cell_width(const View3<double>& va1, const View1<const double>& dab, double dt,
                                                int i, int j, int k)
{
    using detail::face_mean;
    const double w_own = face_mean<A>(va1, i, j, k) - face_mean<A>(va1, i - (A == 0), j - (A == 1), k - (A == 2));
    return dab(axes::along<A>(i, j, k)) + dt * w_own;
}

// The mass through face (i, j, k) along A, given the Lagrangian widths of
// the cells below and above it.
template <int A>
[[gnu::always_inline]] inline double face_mass(const Shared& s, const View3<double>& rho, const View3<double>& va1,
                                               double l_lo, double l_hi, int i, int j, int k)
{
    using axes::along;
    constexpr int B = axes::lower_other(A), C = axes::upper_other(A);
    const View1<const double>&dab = s.db[A], &dac = s.dc[A], &dbb = s.db[B], &dcb = s.db[C];
    const double dt = s.dt;
    const int a = along<A>(i, j, k);
    const double v = detail::face_mean<A>(va1, i, j, k);
    const double p = v > 0.0 ? 1.0 : 0.0;
    const Samples q = samples<A>(rho, i, j, k);
    const Limited l = limit(v, p, detail::sign(v), dt, l_lo, l_hi, q, cell_spacing(dac, dab, a));
    return upwind(v, q.q0, q.q1, l) * dt * dbb(along<B>(i, j, k)) * dcb(along<C>(i, j, k));
}

// The face value of a quantity carried with the mass dm through a face: the
// upwind sample, and the limited correction weighted by the share of the
// upwind cell's mass that dm leaves behind (its density rho, Lagrangian
// width l and transverse widths wb, wc; lower and upper candidate).
[[gnu::always_inline]] inline double carried(const Samples& q, const Limited& l, double p, double dm, double rho_lo,
                                             double rho_hi, double l_lo, double l_hi, double wb, double wc)
{
    const double pu = 1.0 - p;
    const double rho_up = p * rho_lo + pu * rho_hi;
    const double l_up = p * l_lo + pu * l_hi;
    const double f = std::abs(dm) / (rho_up * l_up * wb * wc);
    return p * q.q0 + pu * q.q1 + (1.0 - f) * l.corr;
}

// dm on the faces 1 and n-1 along A, computed ahead of the pass that
// computes every face, and exchanged with the neighbours, so that the
// pass finds the faces -1 and n+1 waiting.
template <int A>
void exchange_mass_flux(const Shared& s, Work& work_set)
{
    constexpr int B = axes::lower_other(A), C = axes::upper_other(A);
    const View3<double> rho = s.rho, va1 = s.v1[A];
    const View1<const double> dab = s.db[A];
    const double dt = s.dt;
    const int na = s.n[A], nb = s.n[B], nc = s.n[C];
    const int row = nb + 2;
    for (int side = 0; side < 2; ++side) {
        const int a = side == 0 ? 1 : na - 1;
        double* out = work_set.send[side].data();
        quor3d::for_block(axes::box(A, {a, a}, B, {0, nb + 1}, {0, nc + 1}), [=, &s](int i, int j, int k) {
            const double l_lo = cell_width<A>(va1, dab, dt, i, j, k);
            const double l_hi = cell_width<A>(va1, dab, dt, i + (A == 0), j + (A == 1), k + (A == 2));
            out[axes::along<C>(i, j, k) * row + axes::along<B>(i, j, k)] = face_mass<A>(s, rho, va1, l_lo, l_hi, i, j, k);
        });
    }
    exchange_faces(A);
}

namespace detail {
// The reach along z of offsets lo..hi along axis d: none unless d is z.
constexpr pieces::Planes reach(int d, int lo, int hi)
{
    return d == 2 ? pieces::Planes{lo, hi} : pieces::Planes{0, 0};
}
// Of a stencil that spans r along one axis and t along another.
constexpr pieces::Planes reach(pieces::Planes r, pieces::Planes t)
{
    return {std::min(r.lo, t.lo), std::max(r.hi, t.hi)};
}
// The planes every stage of a sweep is given: all of the block's, of which
// each keeps to its own range.
inline pieces::Planes all_planes(const Shared& s) { return {-2, s.n[2] + 2}; }
}  // namespace detail

using detail::reach;
using pieces::reads;
using pieces::writes;

// The stages of a sweep, in the order they run. Each is built from the
// sweep's views and the work views, which the pass points at the planes it
// holds for each piece (so a stage reads them when it runs, not when it is
// built). It computes the part of its loop that lies in the z planes it is
// given, and declares above its loop what that reads and writes along z
// (see pieces.hpp): change the two together.

// rho1: the density at the start of the sweep, which the cell update
// replaces while the node stages still need it.
template <int A>
pieces::Stage save_density(const Shared& s, const WorkViews& w)
{
    return {"save_density", detail::all_planes(s), {reads(s.rho), writes(w.rho1)}, [&s, &w](pieces::Planes z) {
                const View3<double> rho = s.rho, rho1 = w.rho1;
                pieces::for_planes(quor3d::whole(sd::rho), z,
                                   [=](int i, int j, int k) { rho1(i, j, k) = rho(i, j, k); });
            }};
}

// Volumes before (cv1) and after (cv2) the sweep and the Lagrangian widths
// along A of the cells that the later stages read (-1..n+2 along A, 0..n+1
// across it), from the divergence terms of the axes
// in `Active` (bit d for axis d). A term of an axis already swept is its
// pass flag 0 times its divergence, so leaving it out changes no result;
// the three axes' own orders of the sums all come out as ((y + z) + x)
// before the sweep and as a sum of two terms after it.
template <int A, int Active>
void lagrangian_geometry(const Shared& s, const WorkViews& w, pieces::Planes z)
{
    using detail::face_mean;
    constexpr bool ax = Active & 1, ay = Active & 2, az = Active & 4;
    const View3<double> vx1 = s.v1[0], vy1 = s.v1[1], vz1 = s.v1[2], va1 = s.v1[A], cv1 = w.cv1, cv2 = w.cv2,
                        width1 = w.width1;
    const View3<const double> cv = s.cv;
    const View1<const double> dxb = s.db[0], dyb = s.db[1], dzb = s.db[2], dab = s.db[A];
    const double dt = s.dt;
    constexpr int B = axes::lower_other(A), C = axes::upper_other(A);
    const std::array<int, 3> n = s.n;
    pieces::for_planes(axes::box(A, {-1, n[A] + 2}, B, {0, n[B] + 1}, {0, n[C] + 1}), z, [=](int i, int j, int k) {
        const double wx = ax ? face_mean<0>(vx1, i, j, k) - face_mean<0>(vx1, i - 1, j, k) : 0.0;
        const double wy = ay ? face_mean<1>(vy1, i, j, k) - face_mean<1>(vy1, i, j - 1, k) : 0.0;
        const double wz = az ? face_mean<2>(vz1, i, j, k) - face_mean<2>(vz1, i, j, k - 1) : 0.0;
        const double divx = ax ? wx / dxb(i) : 0.0, divy = ay ? wy / dyb(j) : 0.0, divz = az ? wz / dzb(k) : 0.0;
        const double div_across = A == 0 ? divy + divz : A == 1 ? divx + divz : divx + divy;
        cv1(i, j, k) = cv(i, j, k) * (1.0 + dt * ((divy + divz) + divx));
        cv2(i, j, k) = cv(i, j, k) * (1.0 + dt * div_across);
        width1(i, j, k) = cell_width<A>(va1, dab, dt, i, j, k);
    });
}

// The Lagrangian geometry of the sweep's own axis and of the axes still to
// come (pass flag 1): the first sweep of a step sees the whole Lagrangian
// volume, the last one ends on cv.
template <int A>
pieces::Stage geometry(const Shared& s, const WorkViews& w)
{
    return {"geometry",
            detail::all_planes(s),
            {reads(s.v1[0], -1, 0), reads(s.v1[1], -1, 0), reads(s.v1[2], -1, 0), writes(w.cv1), writes(w.cv2),
             writes(w.width1)},
            [&s, &w](pieces::Planes z) {
                constexpr int B = axes::lower_other(A), C = axes::upper_other(A), own = 1 << A;
                const bool b = pass(B) != 0, c = pass(C) != 0;
                if (b && c) lagrangian_geometry<A, own | 1 << B | 1 << C>(s, w, z);
                else if (b) lagrangian_geometry<A, own | 1 << B>(s, w, z);
                else if (c) lagrangian_geometry<A, own | 1 << C>(s, w, z);
                else lagrangian_geometry<A, own>(s, w, z);
            }};
}

// Constrained transport of the face flux b_T (T one of B, C; the f-th
// component carried) along A: the limited edge flux, on the edges along
// the third axis O ...
template <int A, int T>
pieces::Stage field_edge_flux(const Shared& s, const WorkViews& w, int f)
{
    constexpr int O = 3 - A - T;
    return {"field_edge_flux",
            detail::all_planes(s),
            {reads(s.b[T], reach(A, -1, 2)), reads(w.width1, reach(reach(A, -1, 2), reach(T, 0, 1))),
             reads(s.v1[A], reach(O, -1, 0)), writes(w.fluxes[flux_of_field + f])},
            [&s, &w, f](pieces::Planes z) {
                using axes::along;
                using detail::at;
                const View3<double> bt = s.b[T], va1 = s.v1[A], flux = w.fluxes[flux_of_field + f],
                                    width1 = w.width1;
                const View1<const double> dab = s.db[A], dac = s.dc[A];
                const double dt = s.dt;
                const std::array<int, 3> n = s.n;
                pieces::for_planes(Range3{0, n[0], 0, n[1], 0, n[2]}, z, [=](int i, int j, int k) {
                    const double v = 0.5 * (va1(i, j, k) + at<O>(va1, i, j, k, -1));
                    const double p = v > 0.0 ? 1.0 : 0.0;
                    // The face flux per unit Lagrangian length at the sample m
                    // along A: the mean width of the two cells that share that
                    // T-face.
                    auto lf = [&](int m) {
                        return 0.5 * (at<A>(width1, i, j, k, m) +
                                      at<T>(width1, i + (A == 0) * m, j + (A == 1) * m, k + (A == 2) * m, 1));
                    };
                    auto q = [&](int m) { return at<A>(bt, i, j, k, m) / lf(m); };
                    const double q0 = q(0), q1 = q(1);
                    const Limited l = limit(v, p, detail::sign(v), dt, lf(0), lf(1), {q(-1), q0, q1, q(2)},
                                            cell_spacing(dac, dab, along<A>(i, j, k)));
                    flux(i, j, k) = upwind(v, q0, q1, l) * dt;
                });
            }};
}

// ... and its difference into b_T and into b_A.
template <int A, int T>
pieces::Stage field_update(const Shared& s, const WorkViews& w, int f)
{
    return {"field_update",
            detail::all_planes(s),
            {reads(s.b[T]), reads(s.b[A]), reads(w.fluxes[flux_of_field + f], reach(reach(A, -1, 0), reach(T, -1, 0))),
             writes(s.b[T]), writes(s.b[A])},
            [&s, &w, f](pieces::Planes z) {
                using detail::at;
                constexpr int O = 3 - A - T;
                const View3<double> bt = s.b[T], ba = s.b[A], flux = w.fluxes[flux_of_field + f];
                const std::array<int, 3> n = s.n;
                auto range = [&](int a0, int t0, int o0) {
                    return axes::box(A, {a0, n[A]}, T, {t0, n[T]}, {o0, n[O]});
                };
                pieces::for_planes(range(1, 0, 1), z, [=](int i, int j, int k) {
                    bt(i, j, k) = bt(i, j, k) - flux(i, j, k) + at<A>(flux, i, j, k, -1);
                });
                pieces::for_planes(range(0, 1, 1), z, [=](int i, int j, int k) {
                    ba(i, j, k) = ba(i, j, k) + flux(i, j, k) - at<T>(flux, i, j, k, -1);
                });
            }};
}

// Mass through each face along A, one transverse layer beyond the energy
// flux for the node averages of dm.
template <int A>
pieces::Stage mass_flux(const Shared& s, const WorkViews& w)
{
    constexpr int B = axes::lower_other(A), C = axes::upper_other(A);
    return {"mass_flux",
            detail::all_planes(s),
            {reads(s.rho, reach(A, -1, 2)), reads(w.width1, reach(A, 0, 1)), reads(s.v1[A], reach(C, -1, 0)),
             writes(w.dm)},
            [&s, &w](pieces::Planes z) {
                using detail::at;
                const View3<double> rho = s.rho, va1 = s.v1[A], dm = w.dm, width1 = w.width1;
                const int na = s.n[A], nb = s.n[B], nc = s.n[C];
                pieces::for_planes(axes::box(A, {0, na}, B, {0, nb + 1}, {0, nc + 1}), z,
                                   [=, &s](int i, int j, int k) {
                                       dm(i, j, k) = face_mass<A>(s, rho, va1, width1(i, j, k),
                                                                  at<A>(width1, i, j, k, 1), i, j, k);
                                   });
            }};
}

// The faces -1 and n+1 along A of dm: the neighbours' faces n-1 and 1, or,
// on a domain face without a neighbour, a copy of the face 0 or n.
template <int A>
pieces::Stage exchanged_faces(const Shared& s, const WorkViews& w, const Work& work_set)
{
    return {"exchanged_faces", detail::all_planes(s), {reads(w.dm, reach(A, -1, 1)), writes(w.dm)},
            [&s, &w, &work_set](pieces::Planes z) {
                using axes::along;
                using detail::at;
                constexpr int B = axes::lower_other(A), C = axes::upper_other(A);
                const View3<double> dm = w.dm;
                const int na = s.n[A], nb = s.n[B], nc = s.n[C];
                const int row = nb + 2;
                for (int side = 0; side < 2; ++side) {
                    const int a = side == 0 ? -1 : na + 1, inward = side == 0 ? 1 : -1;
                    const bool neighbour = sd::neighbour(A, side == 1) != MPI_PROC_NULL;
                    const double* in = work_set.recv[side].data();
                    const Range3 face = axes::box(A, {a, a}, B, {0, nb + 1}, {0, nc + 1});
                    if (neighbour)
                        pieces::for_planes(face, z, [=](int i, int j, int k) {
                            dm(i, j, k) = in[along<C>(i, j, k) * row + along<B>(i, j, k)];
                        });
                    else
                        pieces::for_planes(face, z,
                                           [=](int i, int j, int k) { dm(i, j, k) = at<A>(dm, i, j, k, inward); });
                }
            }};
}

// Energy through each face: dm times the limited face value of the
// specific energy.
template <int A>
pieces::Stage energy_flux(const Shared& s, const WorkViews& w)
{
    constexpr int B = axes::lower_other(A), C = axes::upper_other(A);
    return {"energy_flux",
            detail::all_planes(s),
            {reads(s.energy, reach(A, -1, 2)), reads(w.width1, reach(A, 0, 1)), reads(w.rho1, reach(A, 0, 1)),
             reads(w.dm), reads(s.v1[A], reach(C, -1, 0)), writes(w.fluxes[flux_of_energy])},
            [&s, &w](pieces::Planes z) {
                using axes::along;
                using detail::at;
                using detail::face_mean;
                const View3<double> energy = s.energy, va1 = s.v1[A], dm = w.dm, width1 = w.width1, rho1 = w.rho1,
                                    flux = w.fluxes[flux_of_energy];
                const View1<const double> dab = s.db[A], dac = s.dc[A], dbb = s.db[B], dcb = s.db[C];
                const double dt = s.dt;
                const std::array<int, 3> n = s.n;
                pieces::for_planes(Range3{0, n[0], 0, n[1], 0, n[2]}, z, [=](int i, int j, int k) {
                    const double v = face_mean<A>(va1, i, j, k);
                    const double p = v > 0.0 ? 1.0 : 0.0;
                    const double l_lo = width1(i, j, k), l_hi = at<A>(width1, i, j, k, 1);
                    const Samples q = samples<A>(energy, i, j, k);
                    const Limited l =
                        limit(v, p, detail::sign(v), dt, l_lo, l_hi, q, cell_spacing(dac, dab, along<A>(i, j, k)));
                    flux(i, j, k) = dm(i, j, k) * carried(q, l, p, dm(i, j, k), rho1(i, j, k), at<A>(rho1, i, j, k, 1),
                                                          l_lo, l_hi, dbb(along<B>(i, j, k)), dcb(along<C>(i, j, k)));
                });
            }};
}

// The new density and specific energy of the cells.
template <int A>
pieces::Stage update_cells(const Shared& s, const WorkViews& w)
{
    return {"update_cells",
            detail::all_planes(s),
            {reads(w.rho1), reads(w.cv1), reads(w.cv2), reads(w.dm, reach(A, -1, 0)),
             reads(w.fluxes[flux_of_energy], reach(A, -1, 0)), reads(s.energy), writes(s.rho), writes(s.energy)},
            [&s, &w](pieces::Planes z) {
                using detail::at;
                const View3<double> energy = s.energy, rho = s.rho, rho1 = w.rho1, cv1 = w.cv1, cv2 = w.cv2,
                                    flux = w.fluxes[flux_of_energy], dm = w.dm;
                const std::array<int, 3> n = s.n;
                pieces::for_planes(Range3{1, n[0], 1, n[1], 1, n[2]}, z, [=](int i, int j, int k) {
                    const double r =
                        (rho1(i, j, k) * cv1(i, j, k) + at<A>(dm, i, j, k, -1) - dm(i, j, k)) / cv2(i, j, k);
                    rho(i, j, k) = r;
                    energy(i, j, k) =
                        (energy(i, j, k) * cv1(i, j, k) * rho1(i, j, k) + at<A>(flux, i, j, k, -1) - flux(i, j, k)) /
                        (cv2(i, j, k) * r);
                });
            }};
}

// The node density before the sweep, and the node volumes before and after
// it in place of the cell volumes in cv1 and cv2. The density needs the
// cell volumes one node beyond the node range along A, so those two planes
// come first and last; in between, each node's volumes replace the cell
// volumes in place: a node reads only cells at or above its own indices,
// which no earlier node has replaced.
template <int A>
pieces::Stage node_volumes(const Shared& s, const WorkViews& w)
{
    return {"node_volumes",
            detail::all_planes(s),
            {reads(w.rho1, 0, 1), reads(w.cv1, 0, 1), reads(w.cv2, 0, 1), writes(w.rho_v), writes(w.cv1),
             writes(w.cv2)},
            [&s, &w](pieces::Planes z) {
                constexpr int B = axes::lower_other(A), C = axes::upper_other(A);
                const View3<double> rho1 = w.rho1, cv1 = w.cv1, cv2 = w.cv2, rho_v = w.rho_v;
                const std::array<int, 3> n = s.n;
                const int na = n[A], nb = n[B], nc = n[C];
                // Taking the views by reference keeps one restrict pointer per array.
                auto density = [](const View3<double>& rho1, const View3<double>& cv1, const View3<double>& rho_v,
                                  int i, int j, int k) {
                    const double mass = rho1(i, j, k) * cv1(i, j, k) + rho1(i + 1, j, k) * cv1(i + 1, j, k) +
                                        rho1(i, j + 1, k) * cv1(i, j + 1, k) +
                                        rho1(i + 1, j + 1, k) * cv1(i + 1, j + 1, k) +
                                        rho1(i, j, k + 1) * cv1(i, j, k + 1) +
                                        rho1(i + 1, j, k + 1) * cv1(i + 1, j, k + 1) +
                                        rho1(i, j + 1, k + 1) * cv1(i, j + 1, k + 1) +
                                        rho1(i + 1, j + 1, k + 1) * cv1(i + 1, j + 1, k + 1);
                    const double volume = axes::sum8(cv1, {i, j, k});
                    rho_v(i, j, k) = mass / volume;
                    return volume;
                };
                pieces::for_planes(axes::box(A, {-1, -1}, B, {0, nb}, {0, nc}), z,
                                   [=](int i, int j, int k) { density(rho1, cv1, rho_v, i, j, k); });
                pieces::for_planes(Range3{0, n[0], 0, n[1], 0, n[2]}, z, [=](int i, int j, int k) {
                    const double volume = density(rho1, cv1, rho_v, i, j, k);
                    const double volume2 = axes::sum8(cv2, {i, j, k});
                    cv1(i, j, k) = 0.125 * volume;
                    cv2(i, j, k) = 0.125 * volume2;
                });
                pieces::for_planes(axes::box(A, {na + 1, na + 1}, B, {0, nb}, {0, nc}), z,
                                   [=](int i, int j, int k) { density(rho1, cv1, rho_v, i, j, k); });
            }};
}

// The advection velocity on the node faces along A, in place of the cell
// face velocity: each face reads only itself and the next one up along A.
template <int A>
pieces::Stage node_face_velocity(const Shared& s, const WorkViews&)
{
    return {"node_face_velocity", detail::all_planes(s), {reads(s.v1[A], reach(A, 0, 1)), writes(s.v1[A])},
            [&s](pieces::Planes z) {
                using detail::at;
                constexpr int B = axes::lower_other(A), C = axes::upper_other(A);
                const View3<double> va1 = s.v1[A];
                pieces::for_planes(axes::box(A, {-2, s.n[A] + 1}, B, {0, s.n[B]}, {0, s.n[C]}), z,
                                   [=](int i, int j, int k) {
                                       va1(i, j, k) = 0.5 * (va1(i, j, k) + at<A>(va1, i, j, k, 1));
                                   });
            }};
}

// The Lagrangian widths of the node volumes along A.
template <int A>
pieces::Stage node_widths(const Shared& s, const WorkViews& w)
{
    return {"node_widths", detail::all_planes(s), {reads(s.v1[A], reach(A, -1, 0)), writes(w.width1)},
            [&s, &w](pieces::Planes z) {
                using axes::along;
                using detail::at;
                constexpr int B = axes::lower_other(A), C = axes::upper_other(A);
                const View3<double> va1 = s.v1[A], width1 = w.width1;
                const View1<const double> dac = s.dc[A];
                const double dt = s.dt;
                pieces::for_planes(axes::box(A, {-1, s.n[A] + 1}, B, {0, s.n[B]}, {0, s.n[C]}), z,
                                   [=](int i, int j, int k) {
                                       width1(i, j, k) =
                                           dac(along<A>(i, j, k)) + dt * (va1(i, j, k) - at<A>(va1, i, j, k, -1));
                                   });
            }};
}

// The mass through each node face along A, in place of the cell-face mass
// flux: the mean of the eight cell faces around it, each of which no
// earlier node face has replaced.
template <int A>
pieces::Stage node_mass_flux(const Shared& s, const WorkViews& w)
{
    return {"node_mass_flux", detail::all_planes(s), {reads(w.dm, 0, 1), writes(w.dm)}, [&s, &w](pieces::Planes z) {
                constexpr int B = axes::lower_other(A), C = axes::upper_other(A);
                const View3<double> dm = w.dm;
                pieces::for_planes(axes::box(A, {-1, s.n[A]}, B, {0, s.n[B]}, {0, s.n[C]}), z,
                                   [=](int i, int j, int k) { dm(i, j, k) = 0.125 * axes::sum8(dm, {i, j, k}); });
            }};
}

// The node density after the sweep.
template <int A>
pieces::Stage node_density_after(const Shared& s, const WorkViews& w)
{
    return {"node_density_after",
            detail::all_planes(s),
            {reads(w.rho_v), reads(w.cv1), reads(w.cv2), reads(w.dm, reach(A, -1, 0)), writes(w.rho_v1)},
            [&s, &w](pieces::Planes z) {
                using detail::at;
                const View3<double> rho_v = w.rho_v, rho_v1 = w.rho_v1, cv1 = w.cv1, cv2 = w.cv2, dm = w.dm;
                const std::array<int, 3> n = s.n;
                pieces::for_planes(Range3{0, n[0], 0, n[1], 0, n[2]}, z, [=](int i, int j, int k) {
                    rho_v1(i, j, k) =
                        (rho_v(i, j, k) * cv1(i, j, k) + at<A>(dm, i, j, k, -1) - dm(i, j, k)) / cv2(i, j, k);
                });
            }};
}

// The flux array of the c-th velocity component remapped: each has its own.
inline int momentum_flux(int c) { return flux_of_momentum + c; }

// The limited face value of the velocity component q (the c-th remapped,
// along `axis`) at every node face along A (-1..n). `ZeroDown`: a face
// velocity of exactly zero gives the correction the sign -1 instead of +1.
template <int A, bool ZeroDown>
pieces::Stage momentum_face_value(const Shared& s, const WorkViews& w, int c, int axis)
{
    return {"momentum_face_value",
            detail::all_planes(s),
            {reads(s.v1[A]), reads(w.width1, reach(A, 0, 1)), reads(s.v[axis], reach(A, -1, 2)),
             reads(w.rho_v, reach(A, 0, 1)), reads(w.dm), writes(w.fluxes[momentum_flux(c)])},
            [&s, &w, c, axis](pieces::Planes z) {
                using axes::along;
                using detail::at;
                constexpr int B = axes::lower_other(A), C = axes::upper_other(A);
                const View3<double> q = s.v[axis], u1 = s.v1[A], flux = w.fluxes[momentum_flux(c)],
                                    width1 = w.width1, dm = w.dm, rho_v = w.rho_v;
                const View1<const double> dab = s.db[A], dac = s.dc[A], dbc = s.dc[B], dcc = s.dc[C];
                const double dt = s.dt;
                pieces::for_planes(axes::box(A, {-1, s.n[A]}, B, {0, s.n[B]}, {0, s.n[C]}), z,
                                   [=](int i, int j, int k) {
                                       const double u = u1(i, j, k);
                                       const double p = u > 0.0 ? 1.0 : 0.0;
                                       const double sv = ZeroDown ? 2.0 * p - 1.0 : detail::sign(u);
                                       const double l_lo = width1(i, j, k), l_hi = at<A>(width1, i, j, k, 1);
                                       const Samples qs = samples<A>(q, i, j, k);
                                       const Limited l = limit(u, p, sv, dt, l_lo, l_hi, qs,
                                                               node_spacing(dab, dac, along<A>(i, j, k)));
                                       flux(i, j, k) =
                                           carried(qs, l, p, dm(i, j, k), rho_v(i, j, k), at<A>(rho_v, i, j, k, 1),
                                                   l_lo, l_hi, dbc(along<B>(i, j, k)), dcc(along<C>(i, j, k)));
                                   });
            }};
}

// The kinetic-energy change of the transport of q through each node face
// along A (0..n-1 along A, 0..n on the others); when rke is set.
template <int A>
pieces::Stage kinetic_energy_change(const Shared& s, const WorkViews& w, int c, int axis)
{
    return {"kinetic_energy_change",
            detail::all_planes(s),
            {reads(s.v[axis], reach(A, 0, 1)), reads(w.fluxes[momentum_flux(c)], reach(A, -1, 1)),
             reads(w.dm, reach(A, -1, 1)), reads(w.rho_v1, reach(A, 0, 1)), reads(w.cv2, reach(A, 0, 1)),
             writes(w.ke)},
            [&s, &w, c, axis](pieces::Planes z) {
                using detail::at;
                constexpr int B = axes::lower_other(A), C = axes::upper_other(A);
                const View3<double> q = s.v[axis], flux = w.fluxes[momentum_flux(c)], dm = w.dm,
                                    rho_v1 = w.rho_v1, cv2 = w.cv2, ke = w.ke;
                pieces::for_planes(
                    axes::box(A, {0, s.n[A] - 1}, B, {0, s.n[B]}, {0, s.n[C]}), z, [=](int i, int j, int k) {
                        const double vl = q(i, j, k), vr = at<A>(q, i, j, k, 1);
                        const double fm = at<A>(flux, i, j, k, -1), f0 = flux(i, j, k), fp = at<A>(flux, i, j, k, 1);
                        const double dmm = at<A>(dm, i, j, k, -1), dm0 = dm(i, j, k), dmp = at<A>(dm, i, j, k, 1);
                        const double mass_l = rho_v1(i, j, k) * cv2(i, j, k);
                        const double mass_r = at<A>(rho_v1, i, j, k, 1) * at<A>(cv2, i, j, k, 1);
                        const double ar = (vr - f0) * (dm0 * (vr - f0) + dmp * (fp - vr)) / mass_r;
                        const double bl = (f0 - vl) * (dm0 * (f0 - vl) + dmm * (vl - fm)) / mass_l;
                        ke(i, j, k) = 0.25 * dm0 * (0.5 * (ar + bl) + (vr - vl) * (f0 - 0.5 * (vl + vr)));
                    });
            }};
}

// The kinetic-energy change of each face goes to the four cells around the
// edge through its centre. Each cell takes its faces' terms in the order in
// which a plain loop over the faces would add them (storage order), so
// gathering them per cell vectorises and keeps every rounding. The faces
// one beyond the nodes on B and C, which it also reads, hold zero: every
// plane of ke enters its window zero-filled (see `work`), and
// `kinetic_energy_change` writes only the faces on the nodes.
template <int A>
pieces::Stage gather_kinetic_energy(const Shared& s, const WorkViews& w)
{
    return {"gather_kinetic_energy",
            detail::all_planes(s),
            {reads(w.ke, -1, 0), reads(s.delta_ke), writes(s.delta_ke)},
            [&s, &w](pieces::Planes z) {
                constexpr int B = axes::lower_other(A), C = axes::upper_other(A);
                const View3<double> ke = w.ke, delta_ke = s.delta_ke;
                pieces::for_planes(
                    axes::box(A, {1, s.n[A]}, B, {0, s.n[B] + 1}, {0, s.n[C] + 1}), z, [=](int i, int j, int k) {
                        // The faces at -1 along A and at -1..0 along B and C, in storage order.
                        const int i0 = i - (A == 0), j0 = j - (A == 1), k0 = k - (A == 2);
                        constexpr int bi = B == 0, bj = B == 1, cj = C == 1, ck = C == 2;
                        double d = delta_ke(i, j, k);
                        d += ke(i0 - bi, j0 - bj - cj, k0 - ck);
                        d += ke(i0, j0 - cj, k0 - ck);
                        d += ke(i0 - bi, j0 - bj, k0);
                        d += ke(i0, j0, k0);
                        delta_ke(i, j, k) = d;
                    });
            }};
}

// The new q on the nodes, from the momentum flux dm F of each face, formed
// where the update needs it.
template <int A>
pieces::Stage update_momentum(const Shared& s, const WorkViews& w, int c, int axis)
{
    return {"update_momentum",
            detail::all_planes(s),
            {reads(w.dm, reach(A, -1, 0)), reads(w.fluxes[momentum_flux(c)], reach(A, -1, 0)), reads(w.rho_v),
             reads(s.v[axis]), reads(w.cv1), reads(w.cv2), reads(w.rho_v1), writes(s.v[axis])},
            [&s, &w, c, axis](pieces::Planes z) {
                using detail::at;
                const View3<double> q = s.v[axis], flux = w.fluxes[momentum_flux(c)], dm = w.dm, rho_v = w.rho_v,
                                    rho_v1 = w.rho_v1, cv2 = w.cv2, cv1 = w.cv1;
                const std::array<int, 3> n = s.n;
                pieces::for_planes(Range3{0, n[0], 0, n[1], 0, n[2]}, z, [=](int i, int j, int k) {
                    const double below = at<A>(dm, i, j, k, -1) * at<A>(flux, i, j, k, -1),
                                 above = dm(i, j, k) * flux(i, j, k);
                    q(i, j, k) = (rho_v(i, j, k) * q(i, j, k) * cv1(i, j, k) + below - above) /
                                 (cv2(i, j, k) * rho_v1(i, j, k));
                });
            }};
}

// What a sweep does differently from the plain exchange of axes.
struct Plan {
    // The two transverse field components, in the order they are carried.
    std::array<int, 2> fields;
    // The three velocity components in the order they are remapped, and
    // whether each one's correction takes the sign -1 at a zero velocity.
    struct Component {
        int axis;
        bool zero_down;
    };
    std::array<Component, 3> momentum;
};

// Planes per piece of a sweep's pass for a block of n cells: one, but for
// blocks whose planes are small (a column), where a piece of one plane is
// too little work to carry the cost of running every stage on it.
inline int piece_depth(const std::array<int, 3>& n)
{
    constexpr double piece_elements = 4096.0;
    constexpr int deepest = 16;
    const double plane = (n[0] + 5.0) * (n[1] + 5.0);
    return static_cast<int>(std::clamp(std::floor(piece_elements / plane), 1.0, static_cast<double>(deepest)));
}

// The pass of one sweep along A, into the work set's lists: all the
// stages, the Lagrangian geometry, the field, the mass and energy fluxes
// and the cell update, the node quantities (density, volumes, face
// velocities, widths and mass fluxes of the node volumes, before and after
// the sweep), then each velocity component: its face values, the
// kinetic-energy change of its transport and the gather of that (when rke
// is set), and its update; and the windows they use. dm needs no
// clearing: the sweep writes every element it reads. The work windows hold
// only the planes the stages reach. `work` sizes the windows from the same
// lists.
template <int A>
void list_pass(const Plan& plan, const Shared& s, WorkViews& w, Work& work_set)
{
    constexpr int B = axes::lower_other(A), C = axes::upper_other(A);
    std::vector<pieces::Stage>& stages = work_set.stages;
    stages.assign({save_density<A>(s, w), geometry<A>(s, w)});
    for (int f = 0; f < 2; ++f) {
        const bool lower = plan.fields[f] == B;
        stages.push_back(lower ? field_edge_flux<A, B>(s, w, f) : field_edge_flux<A, C>(s, w, f));
        stages.push_back(lower ? field_update<A, B>(s, w, f) : field_update<A, C>(s, w, f));
    }
    for (const pieces::Stage& stage :
         {mass_flux<A>(s, w), exchanged_faces<A>(s, w, work_set), energy_flux<A>(s, w), update_cells<A>(s, w),
          node_volumes<A>(s, w), node_face_velocity<A>(s, w), node_widths<A>(s, w), node_mass_flux<A>(s, w),
          node_density_after<A>(s, w)})
        stages.push_back(stage);
    for (int c = 0; c < 3; ++c) {
        const Plan::Component& m = plan.momentum[c];
        stages.push_back(m.zero_down ? momentum_face_value<A, true>(s, w, c, m.axis)
                                     : momentum_face_value<A, false>(s, w, c, m.axis));
        if (sd::rke) {
            stages.push_back(kinetic_energy_change<A>(s, w, c, m.axis));
            stages.push_back(gather_kinetic_energy<A>(s, w));
        }
        stages.push_back(update_momentum<A>(s, w, c, m.axis));
    }

    std::vector<pieces::Windowed>& windows = work_set.windows;
    windows.assign({{&work_set.rho1, &w.rho1},
                    {&work_set.cv1, &w.cv1},
                    {&work_set.cv2, &w.cv2},
                    {&work_set.width1, &w.width1},
                    {&work_set.dm, &w.dm},
                    {&work_set.rho_v, &w.rho_v},
                    {&work_set.rho_v1, &w.rho_v1}});
    for (int f = 0; f < 6; ++f) windows.push_back({&work_set.flux[f], &w.fluxes[f]});
    if (sd::rke) windows.push_back({&work_set.ke, &w.ke});
}

// One sweep along A: the exchange of the faces of dm that the neighbours
// need, then one pass over the block (see pieces.hpp) of all its stages.
template <int A>
void remap_axis(const Plan& plan)
{
    const Shared s = shared();
    Work& work_set = work();
    WorkViews w = work_views(work_set);

    exchange_mass_flux<A>(s, work_set);
    list_pass<A>(plan, s, w, work_set);
    pieces::run(work_set.stages, work_set.windows, piece_depth(s.n));

    boundary::boundary_conditions();
    pass(A) = 0;
}

// The plans of the sweeps along x, y and z.
extern const Plan plans[3];

// The three sweeps, each with its own plan: they map the state moved along
// x, y or z back onto the fixed grid. Collective over comm.
void remap_x();
void remap_y();
void remap_z();

}  // namespace sweep
