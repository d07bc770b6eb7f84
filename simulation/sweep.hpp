// The body of a directional remap sweep, written once for the three axes.
//
// A sweep maps the state that the Lagrangian step moved along its axis A
// back onto the fixed cells by differencing fluxes through the fixed faces:
// mass, specific internal energy and the two face fluxes of the field that
// lie across A (constrained transport: each edge flux goes into the two
// faces that share the edge), then the three velocity components on the
// nodes. `xremap`, `sweepy` and `sweepz` instantiate `remap_axis` and name
// the few places where their axis departs from a plain exchange of axes.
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
#include "shared_data.hpp"
#include "view.hpp"

namespace sweep {

using quor3d::Array3;
using quor3d::for_block;
using quor3d::Range3;
using quor3d::View1;
using quor3d::View3;

// Work arrays of the sweeps. They live for the whole run; the three sweeps
// share the one set, since they never run at the same time.
struct Work {
    Array3 rho1;    // density at the start of the sweep
    Array3 dm;      // mass through each face along A; later through each node face
    Array3 cv2;     // cell volume after the sweep; later the node volume
    Array3 flux;    // edge, energy and momentum fluxes; the middle of every two-pass step
    Array3 width1;  // Lagrangian width along A of each cell (dxb1, dyb1, dzb1); later of each node volume
    Array3 rho_v;   // node density before the sweep
    Array3 rho_v1;  // node density after the sweep
    Array3 ke;      // kinetic-energy change per node face; its outer ring is never written and stays 0
    std::vector<double> send, recv;  // one plane of dm
    std::array<int, 3> block{-1, -1, -1};
};

// The work set, allocated for the present block size on first use.
Work& work();

// Sweep flags: 1 while that axis's sweep is still to come in this remap.
inline int& pass(int axis) { return axis == 0 ? sd::xpass : axis == 1 ? sd::ypass : sd::zpass; }

namespace detail {

// The range lo..hi given per axis as (along A; along B; along C).
template <int A>
Range3 span(int a0, int a1, int b0, int b1, int c0, int c1)
{
    constexpr int B = axes::lower_other(A), C = axes::upper_other(A);
    int lo[3], hi[3];
    lo[A] = a0;
    hi[A] = a1;
    lo[B] = b0;
    hi[B] = b1;
    lo[C] = c0;
    hi[C] = c1;
    return {lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]};
}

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
struct LimiterInputs {
    double v;        // face velocity
    double p;        // 1 when v > 0, 0 otherwise (zero selects the upper side)
    double sv;       // the sign the correction takes
    double dt;       // time step
    double l_lo;     // Lagrangian width of the upwind sample: lower ...
    double l_hi;     // ... and upper candidate
    double qm1;      // q(k-1)
    double q0;       // q(k)
    double q1;       // q(k+1)
    double q2;       // q(k+2)
    double d1_dist;  // distance of the central jump q1 - q0
    double dup_lo;   // distance of the upwind jump: lower ...
    double dup_hi;   // ... and upper candidate
    double w_lo;     // fixed width of the upwind cell: lower ...
    double w_hi;     // ... and upper candidate
};

struct Limited {
    double c;     // Courant number
    double corr;  // limited correction, carrying the sign sv
};

inline Limited limit(const LimiterInputs& in)
{
    const double p = in.p, pu = 1.0 - p;
    const double c = std::abs(in.v) * in.dt / (p * in.l_lo + pu * in.l_hi);
    const double d1 = in.q1 - in.q0;
    const double dup = p * (in.q0 - in.qm1) + pu * (in.q2 - in.q1);
    const double g = ((2.0 - c) * std::abs(d1) / in.d1_dist +
                      (1.0 + c) * std::abs(dup) / (p * in.dup_lo + pu * in.dup_hi)) /
                     6.0;
    const double s = (detail::sign(d1) + detail::sign(dup)) / 2.0;
    const double w = p * in.w_lo + pu * in.w_hi;
    const double corr = in.sv * s * std::min(std::min(w * std::abs(g), std::abs(d1)), std::abs(dup));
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
    View3<double> rho, energy, cv1, delta_ke;
    View3<const double> cv;
    std::array<View3<double>, 3> v, v1, b;
    std::array<View1<const double>, 3> db, dc;  // fixed cell widths, centre distances
    double dt;
    std::array<int, 3> n;
};

inline Shared shared()
{
    using quor3d::cview;
    using quor3d::view;
    return {view(sd::rho),
            view(sd::energy),
            view(sd::cv1),
            view(sd::delta_ke),
            cview(sd::cv),
            {view(sd::vx), view(sd::vy), view(sd::vz)},
            {view(sd::vx1), view(sd::vy1), view(sd::vz1)},
            {view(sd::bx), view(sd::by), view(sd::bz)},
            {cview(sd::dxb), cview(sd::dyb), cview(sd::dzb)},
            {cview(sd::dxc), cview(sd::dyc), cview(sd::dzc)},
            sd::dt,
            {sd::nx, sd::ny, sd::nz}};
}

struct WorkViews {
    View3<double> rho1, dm, cv2, flux, width1, rho_v, rho_v1, ke;
};

inline WorkViews work_views(Work& w)
{
    using quor3d::view;
    return {view(w.rho1), view(w.dm),     view(w.cv2),    view(w.flux),
            view(w.width1), view(w.rho_v), view(w.rho_v1), view(w.ke)};
}

// Fills the ghost face planes -1 and n+1 along A of dm from the neighbours,
// or, on a domain face without one, by copying the adjacent face plane. A
// plane spans 0..n+1 on the two other axes.
void dm_bcs(int axis);

// The edge flux of the face flux b_T (T one of B, C) along A, and its
// difference into b_T and into b_A. The edge runs along the third axis O.
template <int A, int T>
void carry_field(const Shared& s, const WorkViews& w)
{
    using axes::along;
    using detail::at;
    constexpr int O = 3 - A - T;
    const View3<double> bt = s.b[T], ba = s.b[A], va1 = s.v1[A], flux = w.flux, width1 = w.width1;
    const View1<const double> dab = s.db[A], dac = s.dc[A];
    const double dt = s.dt;
    const std::array<int, 3> n = s.n;

    for_block(Range3{0, n[0], 0, n[1], 0, n[2]}, [=](int i, int j, int k) {
        const int a = along<A>(i, j, k);
        const double v = 0.5 * (va1(i, j, k) + at<O>(va1, i, j, k, -1));
        const double p = v > 0.0 ? 1.0 : 0.0;
        // The face flux per unit Lagrangian length at the sample m along A:
        // the mean width of the two cells that share that T-face.
        auto lf = [&](int m) {
            return 0.5 * (at<A>(width1, i, j, k, m) +
                          at<T>(width1, i + (A == 0) * m, j + (A == 1) * m, k + (A == 2) * m, 1));
        };
        auto q = [&](int m) { return at<A>(bt, i, j, k, m) / lf(m); };
        const double q0 = q(0), q1 = q(1);
        const Limited l = limit({.v = v, .p = p, .sv = detail::sign(v), .dt = dt, .l_lo = lf(0), .l_hi = lf(1),
                                 .qm1 = q(-1), .q0 = q0, .q1 = q1, .q2 = q(2), .d1_dist = dac(a),
                                 .dup_lo = dac(a - 1), .dup_hi = dac(a + 1), .w_lo = dab(a), .w_hi = dab(a + 1)});
        flux(i, j, k) = upwind(v, q0, q1, l) * dt;
    });

    int lo[3], hi[3];
    auto range = [&](int a0, int t0, int o0) {
        lo[A] = a0;
        lo[T] = t0;
        lo[O] = o0;
        for (int d = 0; d < 3; ++d) hi[d] = n[d];
        return Range3{lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]};
    };
    for_block(range(1, 0, 1),
              [=](int i, int j, int k) { bt(i, j, k) = bt(i, j, k) - flux(i, j, k) + at<A>(flux, i, j, k, -1); });
    for_block(range(0, 1, 1),
              [=](int i, int j, int k) { ba(i, j, k) = ba(i, j, k) + flux(i, j, k) - at<T>(flux, i, j, k, -1); });
}

// One velocity component Q: its limited face value at every node face
// along A, the kinetic-energy change of the transport (when rke is set),
// the momentum flux, and the update of Q. `zero_down`: a face velocity of
// exactly zero gives the correction the sign -1 instead of +1.
template <int A, bool ZeroDown>
void carry_momentum(const Shared& s, const WorkViews& w, const View3<double>& q)
{
    using axes::along;
    using detail::at;
    constexpr int B = axes::lower_other(A), C = axes::upper_other(A);
    const View3<double> u1 = s.v1[A], flux = w.flux, width1 = w.width1, dm = w.dm, rho_v = w.rho_v,
                        rho_v1 = w.rho_v1, cv2 = w.cv2, ke = w.ke, cv1 = s.cv1, delta_ke = s.delta_ke;
    const View1<const double> dab = s.db[A], dac = s.dc[A], dbc = s.dc[B], dcc = s.dc[C];
    const double dt = s.dt;
    const std::array<int, 3> n = s.n;
    const int na = n[A], nb = n[B], nc = n[C];

    // Face values, over the node faces -1..n along A.
    for_block(detail::span<A>(-1, na, 0, nb, 0, nc), [=](int i, int j, int k) {
        const int a = along<A>(i, j, k);
        const double u = u1(i, j, k);
        const double p = u > 0.0 ? 1.0 : 0.0;
        const double pu = 1.0 - p;
        const double sv = ZeroDown ? 2.0 * p - 1.0 : detail::sign(u);
        const double l_lo = width1(i, j, k), l_hi = at<A>(width1, i, j, k, 1);
        const double q0 = q(i, j, k), q1 = at<A>(q, i, j, k, 1);
        const Limited l = limit({.v = u, .p = p, .sv = sv, .dt = dt, .l_lo = l_lo, .l_hi = l_hi,
                                 .qm1 = at<A>(q, i, j, k, -1), .q0 = q0, .q1 = q1, .q2 = at<A>(q, i, j, k, 2),
                                 .d1_dist = dab(a + 1), .dup_lo = dab(a), .dup_hi = dab(a + 2), .w_lo = dac(a),
                                 .w_hi = dac(a + 1)});
        const double rho_up = p * rho_v(i, j, k) + pu * at<A>(rho_v, i, j, k, 1);
        const double l_up = p * l_lo + pu * l_hi;
        const double f = std::abs(dm(i, j, k)) / (rho_up * l_up * dbc(along<B>(i, j, k)) * dcc(along<C>(i, j, k)));
        flux(i, j, k) = p * q0 + pu * q1 + (1.0 - f) * l.corr;
    });

    if (sd::rke) {
        // The change of each face goes to the four cells around the edge
        // through its centre. Each cell takes its faces' terms in the order
        // in which a plain loop over the faces would add them (storage order),
        // so gathering them per cell vectorises and keeps every rounding.
        for_block(detail::span<A>(0, na - 1, 0, nb, 0, nc), [=](int i, int j, int k) {
            const double vl = q(i, j, k), vr = at<A>(q, i, j, k, 1);
            const double fm = at<A>(flux, i, j, k, -1), f0 = flux(i, j, k), fp = at<A>(flux, i, j, k, 1);
            const double dmm = at<A>(dm, i, j, k, -1), dm0 = dm(i, j, k), dmp = at<A>(dm, i, j, k, 1);
            const double mass_l = rho_v1(i, j, k) * cv2(i, j, k);
            const double mass_r = at<A>(rho_v1, i, j, k, 1) * at<A>(cv2, i, j, k, 1);
            const double ar = (vr - f0) * (dm0 * (vr - f0) + dmp * (fp - vr)) / mass_r;
            const double bl = (f0 - vl) * (dm0 * (f0 - vl) + dmm * (vl - fm)) / mass_l;
            ke(i, j, k) = 0.25 * dm0 * (0.5 * (ar + bl) + (vr - vl) * (f0 - 0.5 * (vl + vr)));
        });
        for_block(detail::span<A>(1, na, 0, nb + 1, 0, nc + 1), [=](int i, int j, int k) {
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
    }

    // The momentum flux dm F of each face, formed where the update needs it.
    for_block(Range3{0, n[0], 0, n[1], 0, n[2]}, [=](int i, int j, int k) {
        const double below = at<A>(dm, i, j, k, -1) * at<A>(flux, i, j, k, -1), above = dm(i, j, k) * flux(i, j, k);
        q(i, j, k) = (rho_v(i, j, k) * q(i, j, k) * cv1(i, j, k) + below - above) / (cv2(i, j, k) * rho_v1(i, j, k));
    });
}

// Volumes before (cv1) and after (cv2) the sweep and the Lagrangian widths
// along A over the whole cell arrays, from the divergence terms of the axes
// in `Active` (bit d for axis d). A term of an axis already swept is its
// pass flag 0 times its divergence, so leaving it out changes no result;
// the three axes' own orders of the sums all come out as ((y + z) + x)
// before the sweep and as a sum of two terms after it.
template <int A, int Active>
void geometry(const Shared& s, const WorkViews& w)
{
    using detail::face_mean;
    constexpr bool ax = Active & 1, ay = Active & 2, az = Active & 4;
    const View3<double> vx1 = s.v1[0], vy1 = s.v1[1], vz1 = s.v1[2], cv1 = s.cv1, cv2 = w.cv2, width1 = w.width1;
    const View3<const double> cv = s.cv;
    const View1<const double> dxb = s.db[0], dyb = s.db[1], dzb = s.db[2], dab = s.db[A];
    const double dt = s.dt;
    const std::array<int, 3> n = s.n;
    for_block(Range3{-1, n[0] + 2, -1, n[1] + 2, -1, n[2] + 2}, [=](int i, int j, int k) {
        const double wx = ax ? face_mean<0>(vx1, i, j, k) - face_mean<0>(vx1, i - 1, j, k) : 0.0;
        const double wy = ay ? face_mean<1>(vy1, i, j, k) - face_mean<1>(vy1, i, j - 1, k) : 0.0;
        const double wz = az ? face_mean<2>(vz1, i, j, k) - face_mean<2>(vz1, i, j, k - 1) : 0.0;
        const double divx = ax ? wx / dxb(i) : 0.0, divy = ay ? wy / dyb(j) : 0.0, divz = az ? wz / dzb(k) : 0.0;
        const double div_across = A == 0 ? divy + divz : A == 1 ? divx + divz : divx + divy;
        const double w_own = A == 0 ? wx : A == 1 ? wy : wz;
        cv1(i, j, k) = cv(i, j, k) * (1.0 + dt * ((divy + divz) + divx));
        cv2(i, j, k) = cv(i, j, k) * (1.0 + dt * div_across);
        width1(i, j, k) = dab(axes::along<A>(i, j, k)) + dt * w_own;
    });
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

template <int A>
void remap_axis(const Plan& plan)
{
    using axes::along;
    using detail::at;
    using detail::face_mean;
    constexpr int B = axes::lower_other(A), C = axes::upper_other(A);

    Work& work_set = work();
    const Shared s = shared();
    const WorkViews w = work_views(work_set);
    const std::array<int, 3> n = s.n;
    const int na = n[A], nb = n[B], nc = n[C];
    const double dt = s.dt;
    const Range3 nodes{0, n[0], 0, n[1], 0, n[2]};

    // dm needs no clearing: the sweep writes every element it reads.
    std::copy_n(sd::rho.data(), sd::rho.size(), work_set.rho1.data());

    // Lagrangian geometry: the divergence terms of the sweep's own axis and
    // of the axes still to come (pass flag 1); the first sweep of a step
    // sees the whole Lagrangian volume, the last one ends on cv.
    {
        constexpr int own = 1 << A;
        const bool b = pass(B) != 0, c = pass(C) != 0;
        if (b && c) geometry<A, own | 1 << B | 1 << C>(s, w);
        else if (b) geometry<A, own | 1 << B>(s, w);
        else if (c) geometry<A, own | 1 << C>(s, w);
        else geometry<A, own>(s, w);
    }

    for (int t : plan.fields) {
        if (t == B) carry_field<A, B>(s, w);
        else carry_field<A, C>(s, w);
    }

    // Mass flux, one transverse layer beyond the energy flux for the node
    // averages of dm.
    {
        const View3<double> rho = s.rho, va1 = s.v1[A], dm = w.dm, width1 = w.width1;
        const View1<const double> dab = s.db[A], dac = s.dc[A], dbb = s.db[B], dcb = s.db[C];
        for_block(detail::span<A>(0, na, 0, nb + 1, 0, nc + 1), [=](int i, int j, int k) {
            const int a = along<A>(i, j, k);
            const double v = face_mean<A>(va1, i, j, k);
            const double p = v > 0.0 ? 1.0 : 0.0;
            const double q0 = rho(i, j, k), q1 = at<A>(rho, i, j, k, 1);
            const Limited l = limit({.v = v, .p = p, .sv = detail::sign(v), .dt = dt, .l_lo = width1(i, j, k),
                                     .l_hi = at<A>(width1, i, j, k, 1), .qm1 = at<A>(rho, i, j, k, -1), .q0 = q0,
                                     .q1 = q1, .q2 = at<A>(rho, i, j, k, 2), .d1_dist = dac(a), .dup_lo = dac(a - 1),
                                     .dup_hi = dac(a + 1), .w_lo = dab(a), .w_hi = dab(a + 1)});
            dm(i, j, k) = upwind(v, q0, q1, l) * dt * dbb(along<B>(i, j, k)) * dcb(along<C>(i, j, k));
        });
    }
    dm_bcs(A);

    // Energy flux: dm times the limited face value of the specific energy.
    {
        const View3<double> energy = s.energy, va1 = s.v1[A], dm = w.dm, width1 = w.width1, rho1 = w.rho1,
                            flux = w.flux;
        const View1<const double> dab = s.db[A], dac = s.dc[A], dbb = s.db[B], dcb = s.db[C];
        for_block(nodes, [=](int i, int j, int k) {
            const int a = along<A>(i, j, k);
            const double v = face_mean<A>(va1, i, j, k);
            const double p = v > 0.0 ? 1.0 : 0.0;
            const double pu = 1.0 - p;
            const double l_lo = width1(i, j, k), l_hi = at<A>(width1, i, j, k, 1);
            const double q0 = energy(i, j, k), q1 = at<A>(energy, i, j, k, 1);
            const Limited l = limit({.v = v, .p = p, .sv = detail::sign(v), .dt = dt, .l_lo = l_lo, .l_hi = l_hi,
                                     .qm1 = at<A>(energy, i, j, k, -1), .q0 = q0, .q1 = q1,
                                     .q2 = at<A>(energy, i, j, k, 2), .d1_dist = dac(a), .dup_lo = dac(a - 1),
                                     .dup_hi = dac(a + 1), .w_lo = dab(a), .w_hi = dab(a + 1)});
            const double rho_up = p * rho1(i, j, k) + pu * at<A>(rho1, i, j, k, 1);
            const double l_up = p * l_lo + pu * l_hi;
            const double f =
                std::abs(dm(i, j, k)) / (rho_up * l_up * dbb(along<B>(i, j, k)) * dcb(along<C>(i, j, k)));
            flux(i, j, k) = dm(i, j, k) * (p * q0 + pu * q1 + (1.0 - f) * l.corr);
        });
    }
    {
        // The new density, which nothing reads before, in the same pass as the energy.
        const View3<double> energy = s.energy, rho = s.rho, rho1 = w.rho1, cv1 = s.cv1, cv2 = w.cv2, flux = w.flux,
                            dm = w.dm;
        for_block(Range3{1, n[0], 1, n[1], 1, n[2]}, [=](int i, int j, int k) {
            const double r = (rho1(i, j, k) * cv1(i, j, k) + at<A>(dm, i, j, k, -1) - dm(i, j, k)) / cv2(i, j, k);
            rho(i, j, k) = r;
            energy(i, j, k) = (energy(i, j, k) * cv1(i, j, k) * rho1(i, j, k) + at<A>(flux, i, j, k, -1) -
                               flux(i, j, k)) /
                              (cv2(i, j, k) * r);
        });
    }

    // Node quantities: density, volumes, face velocities, widths and mass
    // fluxes of the node volumes, before and after the sweep.
    {
        // The node density needs the cell volumes one node beyond the node
        // range along A, so those two planes come first and last; in between,
        // each node's volumes replace the cell volumes in place: a node reads
        // only cells at or above its own indices, which no earlier node has
        // replaced.
        const View3<double> rho1 = w.rho1, cv1 = s.cv1, cv2 = w.cv2, rho_v = w.rho_v;
        // Taking the views by reference keeps one restrict pointer per array.
        auto density = [](const View3<double>& rho1, const View3<double>& cv1, const View3<double>& rho_v, int i,
                          int j, int k) {
            const double mass = rho1(i, j, k) * cv1(i, j, k) + rho1(i + 1, j, k) * cv1(i + 1, j, k) +
                                rho1(i, j + 1, k) * cv1(i, j + 1, k) + rho1(i + 1, j + 1, k) * cv1(i + 1, j + 1, k) +
                                rho1(i, j, k + 1) * cv1(i, j, k + 1) + rho1(i + 1, j, k + 1) * cv1(i + 1, j, k + 1) +
                                rho1(i, j + 1, k + 1) * cv1(i, j + 1, k + 1) +
                                rho1(i + 1, j + 1, k + 1) * cv1(i + 1, j + 1, k + 1);
            const double volume = axes::sum8(cv1, {i, j, k});
            rho_v(i, j, k) = mass / volume;
            return volume;
        };
        for_block(detail::span<A>(-1, -1, 0, nb, 0, nc),
                  [=](int i, int j, int k) { density(rho1, cv1, rho_v, i, j, k); });
        for_block(nodes, [=](int i, int j, int k) {
            const double volume = density(rho1, cv1, rho_v, i, j, k);
            const double volume2 = axes::sum8(cv2, {i, j, k});
            cv1(i, j, k) = 0.125 * volume;
            cv2(i, j, k) = 0.125 * volume2;
        });
        for_block(detail::span<A>(na + 1, na + 1, 0, nb, 0, nc),
                  [=](int i, int j, int k) { density(rho1, cv1, rho_v, i, j, k); });
    }
    {
        const View3<double> va1 = s.v1[A], width1 = w.width1, dm = w.dm;
        const View1<const double> dac = s.dc[A];
        const Range3 faces = detail::span<A>(-2, na + 1, 0, nb, 0, nc);
        // In place: each face reads only itself and the next one up along A.
        for_block(faces, [=](int i, int j, int k) { va1(i, j, k) = 0.5 * (va1(i, j, k) + at<A>(va1, i, j, k, 1)); });
        for_block(detail::span<A>(-1, na + 1, 0, nb, 0, nc), [=](int i, int j, int k) {
            width1(i, j, k) = dac(along<A>(i, j, k)) + dt * (va1(i, j, k) - at<A>(va1, i, j, k, -1));
        });
        const Range3 mass_faces = detail::span<A>(-1, na, 0, nb, 0, nc);
        for_block(mass_faces, [=](int i, int j, int k) { dm(i, j, k) = 0.125 * axes::sum8(dm, {i, j, k}); });
    }
    {
        const View3<double> rho_v = w.rho_v, rho_v1 = w.rho_v1, cv1 = s.cv1, cv2 = w.cv2, dm = w.dm;
        for_block(nodes, [=](int i, int j, int k) {
            rho_v1(i, j, k) = (rho_v(i, j, k) * cv1(i, j, k) + at<A>(dm, i, j, k, -1) - dm(i, j, k)) / cv2(i, j, k);
        });
    }

    for (const Plan::Component& m : plan.momentum) {
        if (m.zero_down) carry_momentum<A, true>(s, w, s.v[m.axis]);
        else carry_momentum<A, false>(s, w, s.v[m.axis]);
    }

    boundary::boundary_conditions();
    pass(A) = 0;
}

}  // namespace sweep
