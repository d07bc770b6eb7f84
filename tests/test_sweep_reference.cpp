// One remap sweep along each axis against a plain, separate implementation
// of the sweep's formulas, element by element and bit for bit: density,
// energy, the face fluxes of the field, the three velocities and the
// kinetic-energy changes. The reference below is written from the
// description of the scheme (limited upwind fluxes, constrained transport
// of the field, momentum on the node volumes), with plain loops and one
// array per intermediate; it shares nothing with the sweep's code but the
// state it starts from. The state is random on a small stretched grid,
// with faces of both upwind sides, faces whose velocity is exactly zero and
// every bound of the limiter taking effect somewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "array.hpp"
#include "remap_support.hpp"
#include "shared_data.hpp"
#include "state_support.hpp"
#include "sweep.hpp"

namespace {

using quor3d::Array1;
using quor3d::Array3;
using P = std::array<int, 3>;  // an index triple (ix, iy, iz)

double& el(Array3& a, const P& p) { return a(p[0], p[1], p[2]); }
P shift(P p, int axis, int d)
{
    p[axis] += d;
    return p;
}
double sgn(double x) { return x < 0.0 ? -1.0 : 1.0; }

// Every index triple of lo..hi (per axis), z outermost, x innermost.
template <typename F>
void loop(const P& lo, const P& hi, F f)
{
    for (int k = lo[2]; k <= hi[2]; ++k)
        for (int j = lo[1]; j <= hi[1]; ++j)
            for (int i = lo[0]; i <= hi[0]; ++i) f(P{i, j, k});
}

// How often each case of the limiter occurred: the upwind side (lower,
// upper at a velocity of exactly zero, upper at a negative velocity) and the
// bound that limited the correction.
struct Cases {
    int lower = 0, zero = 0, upper = 0;
    int by_slope = 0, by_central = 0, by_upwind = 0;
    int zero_down_corrected = 0;  // the z sweep's vx at zero velocity with a correction that counts
};

// The state a sweep reads and writes, copied out of the shared state.
struct State {
    Array3 rho, energy, cv, cv1, delta_ke;
    std::array<Array3, 3> v, v1, b;
    std::array<Array1, 3> db, dc;
    std::array<int, 3> n{}, pass{};
    double dt = 0.0;

    static State copy_shared()
    {
        State s;
        s.rho = sd::rho.copy();
        s.energy = sd::energy.copy();
        s.cv = sd::cv.copy();
        s.cv1 = sd::cv1.copy();
        s.delta_ke = sd::delta_ke.copy();
        s.v = {sd::vx.copy(), sd::vy.copy(), sd::vz.copy()};
        s.v1 = {sd::vx1.copy(), sd::vy1.copy(), sd::vz1.copy()};
        s.b = {sd::bx.copy(), sd::by.copy(), sd::bz.copy()};
        s.db = {sd::dxb.copy(), sd::dyb.copy(), sd::dzb.copy()};
        s.dc = {sd::dxc.copy(), sd::dyc.copy(), sd::dzc.copy()};
        s.n = {sd::nx, sd::ny, sd::nz};
        s.pass = {sd::xpass, sd::ypass, sd::zpass};
        s.dt = sd::dt;
        return s;
    }
};

// The monotone, Courant-number-weighted limiter at one face: q(k-1) ..
// q(k+2) around it, the face velocity v, the candidates of the two upwind
// sides (lower, upper): Lagrangian widths l, upwind-jump distances dup and
// fixed widths w; d1 is the distance of the central jump.
struct Limit {
    bool lower;   // the upwind side is the lower one
    double c;     // Courant number
    double corr;  // limited correction
};

Limit limiter(double v, double dt, double qm1, double q0, double q1, double q2, double l_lo, double l_hi, double d1_dist,
              double dup_lo, double dup_hi, double w_lo, double w_hi, bool zero_down, Cases& cases)
{
    const bool lower = v > 0.0;
    const double c = std::abs(v) * dt / (lower ? l_lo : l_hi);
    const double d1 = q1 - q0;
    const double dup = lower ? q0 - qm1 : q2 - q1;
    const double g = ((2.0 - c) * std::abs(d1) / d1_dist + (1.0 + c) * std::abs(dup) / (lower ? dup_lo : dup_hi)) / 6.0;
    const double s = (sgn(d1) + sgn(dup)) / 2.0;
    const double sv = zero_down ? (lower ? 1.0 : -1.0) : sgn(v);
    const double slope = (lower ? w_lo : w_hi) * std::abs(g);
    const double bound = std::min({slope, std::abs(d1), std::abs(dup)});
    if (lower) ++cases.lower;
    else if (v == 0.0) ++cases.zero;
    else ++cases.upper;
    if (s != 0.0 && bound > 0.0) {
        if (bound == slope && slope < std::abs(d1) && slope < std::abs(dup)) ++cases.by_slope;
        if (bound == std::abs(d1) && std::abs(d1) < slope && std::abs(d1) < std::abs(dup)) ++cases.by_central;
        if (bound == std::abs(dup) && std::abs(dup) < slope && std::abs(dup) < std::abs(d1)) ++cases.by_upwind;
    }
    return {lower, c, sv * s * bound};
}

// One sweep along axis A on s, as the scheme describes it. B and C are the
// two other axes, B < C.
void reference_sweep(State& s, int A, Cases& cases)
{
    const int B = A == 0 ? 1 : 0, C = A == 2 ? 1 : 2;
    const P n{s.n[0], s.n[1], s.n[2]};
    const double dt = s.dt;
    // A range given along A, B and C, as (ix; iy; iz) bounds.
    auto box = [&](int a0, int a1, int b0, int b1, int c0, int c1) {
        P lo, hi;
        lo[A] = a0;
        hi[A] = a1;
        lo[B] = b0;
        hi[B] = b1;
        lo[C] = c0;
        hi[C] = c1;
        return std::array<P, 2>{lo, hi};
    };
    auto over = [&](const std::array<P, 2>& r, auto f) { loop(r[0], r[1], f); };
    const P cell_lo{-1, -1, -1}, cell_hi{n[0] + 2, n[1] + 2, n[2] + 2};

    Array3 rho1 = s.rho.copy();
    Array3 dm("dm", cell_lo, cell_hi), cv2("cv2", cell_lo, cell_hi), flux("flux", {-2, -2, -2}, cell_hi);
    Array3 width("width", cell_lo, cell_hi), rho_v("rho_v", cell_lo, cell_hi), rho_v1("rho_v1", cell_lo, cell_hi);

    // Mean advection velocity along axis d over the four nodes of the
    // d-face of cell p, the lower of the other axes first.
    auto face_mean = [&](int d, const P& p) {
        const int lo = d == 0 ? 1 : 0, hi = d == 2 ? 1 : 2;
        Array3& u = s.v1[d];
        return 0.25 * (el(u, p) + el(u, shift(p, lo, -1)) + el(u, shift(p, hi, -1)) + el(u, shift(shift(p, lo, -1), hi, -1)));
    };

    // Lagrangian geometry.
    loop(cell_lo, cell_hi, [&](const P& p) {
        double div[3], w[3];
        for (int d = 0; d < 3; ++d) {
            w[d] = face_mean(d, p) - face_mean(d, shift(p, d, -1));
            div[d] = w[d] / s.db[d](p[d]);
        }
        const double px = s.pass[0], py = s.pass[1], pz = s.pass[2];
        double before = 0.0, after = 0.0;
        if (A == 0) {
            after = py * w[1] / s.db[1](p[1]) + pz * w[2] / s.db[2](p[2]);
            before = after + div[0];
        } else if (A == 1) {
            before = (div[1] + pz * w[2] / s.db[2](p[2])) + px * w[0] / s.db[0](p[0]);
            after = pz * w[2] / s.db[2](p[2]) + px * w[0] / s.db[0](p[0]);
        } else {
            before = (div[2] + py * w[1] / s.db[1](p[1])) + px * w[0] / s.db[0](p[0]);
            after = py * w[1] / s.db[1](p[1]) + px * w[0] / s.db[0](p[0]);
        }
        el(s.cv1, p) = el(s.cv, p) * (1.0 + dt * before);
        el(cv2, p) = el(s.cv, p) * (1.0 + dt * after);
        el(width, p) = s.db[A](p[A]) + dt * w[A];
    });

    const Array1 &dab = s.db[A], &dac = s.dc[A];

    // Constrained transport of the face flux b_T across A, T = B or C: the
    // flux through the edge along the third axis O, into b_T and b_A.
    const std::array<int, 2> fields = A == 0 ? std::array<int, 2>{1, 2} : A == 1 ? std::array<int, 2>{0, 2} : std::array<int, 2>{0, 1};
    for (const int T : fields) {
        const int O = 3 - A - T;
        Array3& bt = s.b[T];
        auto lf = [&](const P& m) { return 0.5 * (el(width, m) + el(width, shift(m, T, 1))); };
        auto q = [&](const P& m) { return el(bt, m) / lf(m); };
        loop({0, 0, 0}, n, [&](const P& p) {
            const double v = 0.5 * (el(s.v1[A], p) + el(s.v1[A], shift(p, O, -1)));
            const int a = p[A];
            const P up1 = shift(p, A, 1);
            const Limit l = limiter(v, dt, q(shift(p, A, -1)), q(p), q(up1), q(shift(p, A, 2)), lf(p), lf(up1), dac(a),
                                    dac(a - 1), dac(a + 1), dab(a), dab(a + 1), false, cases);
            el(flux, p) = (std::max(v, 0.0) * q(p) + std::min(v, 0.0) * q(up1) + v * (1.0 - l.c) * l.corr) * dt;
        });
        P lo_t{1, 1, 1}, lo_a{1, 1, 1};
        lo_t[T] = 0;
        lo_a[A] = 0;
        loop(lo_t, n, [&](const P& p) { el(bt, p) = el(bt, p) - el(flux, p) + el(flux, shift(p, A, -1)); });
        loop(lo_a, n, [&](const P& p) { el(s.b[A], p) = el(s.b[A], p) + el(flux, p) - el(flux, shift(p, T, -1)); });
    }

    // Mass flux, one layer more across A on the upper side.
    const Array1 &dbb = s.db[B], &dcb = s.db[C];
    over(box(0, n[A], 0, n[B] + 1, 0, n[C] + 1), [&](const P& p) {
        const double v = face_mean(A, p);
        const int a = p[A];
        const P up1 = shift(p, A, 1);
        const Limit l = limiter(v, dt, el(s.rho, shift(p, A, -1)), el(s.rho, p), el(s.rho, up1), el(s.rho, shift(p, A, 2)),
                                el(width, p), el(width, up1), dac(a), dac(a - 1), dac(a + 1), dab(a), dab(a + 1), false,
                                cases);
        el(dm, p) = (std::max(v, 0.0) * el(s.rho, p) + std::min(v, 0.0) * el(s.rho, up1) + v * (1.0 - l.c) * l.corr) * dt *
                    dbb(p[B]) * dcb(p[C]);
    });
    // No neighbours: the ghost face planes copy the adjacent face planes.
    over(box(0, 0, 0, n[B] + 1, 0, n[C] + 1), [&](const P& p) { el(dm, shift(p, A, n[A] + 1)) = el(dm, shift(p, A, n[A])); });
    over(box(0, 0, 0, n[B] + 1, 0, n[C] + 1), [&](const P& p) { el(dm, shift(p, A, -1)) = el(dm, p); });

    loop({1, 1, 1}, n, [&](const P& p) {
        el(s.rho, p) = (el(rho1, p) * el(s.cv1, p) + el(dm, shift(p, A, -1)) - el(dm, p)) / el(cv2, p);
    });

    // Energy flux: the mass flux times the limited face value of the
    // specific energy, the correction weighted by the mass fraction left in
    // the upwind cell.
    loop({0, 0, 0}, n, [&](const P& p) {
        const double v = face_mean(A, p);
        const int a = p[A];
        const P up1 = shift(p, A, 1);
        const Limit l = limiter(v, dt, el(s.energy, shift(p, A, -1)), el(s.energy, p), el(s.energy, up1),
                                el(s.energy, shift(p, A, 2)), el(width, p), el(width, up1), dac(a), dac(a - 1), dac(a + 1),
                                dab(a), dab(a + 1), false, cases);
        const P up = l.lower ? p : up1;
        const double f = std::abs(el(dm, p)) / (el(rho1, up) * el(width, up) * dbb(p[B]) * dcb(p[C]));
        el(flux, p) = el(dm, p) * (el(s.energy, up) + (1.0 - f) * l.corr);
    });
    loop({1, 1, 1}, n, [&](const P& p) {
        el(s.energy, p) = (el(s.energy, p) * el(s.cv1, p) * el(rho1, p) + el(flux, shift(p, A, -1)) - el(flux, p)) /
                          (el(cv2, p) * el(s.rho, p));
    });

    // The node volumes: density, volumes before and after, face velocities,
    // widths and mass fluxes, each from the cell values around the node.
    auto sum8 = [&](auto value, const P& p) {
        double total = 0.0;
        bool first = true;
        for (int dk = 0; dk <= 1; ++dk)
            for (int dj = 0; dj <= 1; ++dj)
                for (int di = 0; di <= 1; ++di) {
                    const double x = value(P{p[0] + di, p[1] + dj, p[2] + dk});
                    total = first ? x : total + x;
                    first = false;
                }
        return total;
    };
    over(box(-1, n[A] + 1, 0, n[B], 0, n[C]), [&](const P& p) {
        el(rho_v, p) = sum8([&](const P& m) { return el(rho1, m) * el(s.cv1, m); }, p) /
                       sum8([&](const P& m) { return el(s.cv1, m); }, p);
    });
    Array3 node_cv1("node_cv1", cell_lo, cell_hi), node_cv2("node_cv2", cell_lo, cell_hi);
    loop({0, 0, 0}, n, [&](const P& p) {
        el(node_cv1, p) = 0.125 * sum8([&](const P& m) { return el(s.cv1, m); }, p);
        el(node_cv2, p) = 0.125 * sum8([&](const P& m) { return el(cv2, m); }, p);
    });
    Array3 u = s.v1[A].copy();  // node-face velocities
    over(box(-2, n[A] + 1, 0, n[B], 0, n[C]),
         [&](const P& p) { el(u, p) = 0.5 * (el(s.v1[A], p) + el(s.v1[A], shift(p, A, 1))); });
    Array3 node_width("node_width", cell_lo, cell_hi);
    over(box(-1, n[A] + 1, 0, n[B], 0, n[C]),
         [&](const P& p) { el(node_width, p) = dac(p[A]) + dt * (el(u, p) - el(u, shift(p, A, -1))); });
    Array3 node_dm("node_dm", cell_lo, cell_hi);
    over(box(-1, n[A], 0, n[B], 0, n[C]), [&](const P& p) { el(node_dm, p) = 0.125 * sum8([&](const P& m) { return el(dm, m); }, p); });
    loop({0, 0, 0}, n, [&](const P& p) {
        el(rho_v1, p) = (el(rho_v, p) * el(node_cv1, p) + el(node_dm, shift(p, A, -1)) - el(node_dm, p)) / el(node_cv2, p);
    });

    // Momentum, one component after the other; in the z sweep the vx
    // correction takes the sign -1 at a face velocity of exactly zero.
    const std::array<int, 3> order = A == 0 ? std::array<int, 3>{1, 2, 0} : A == 1 ? std::array<int, 3>{2, 0, 1} : std::array<int, 3>{1, 0, 2};
    const Array1 &dbc = s.dc[B], &dcc = s.dc[C];
    for (const int comp : order) {
        Array3& q = s.v[comp];
        const bool zero_down = A == 2 && comp == 0;
        Array3 face("face", {-2, -2, -2}, cell_hi);
        over(box(-1, n[A], 0, n[B], 0, n[C]), [&](const P& p) {
            const double uf = el(u, p);
            const int a = p[A];
            const P up1 = shift(p, A, 1);
            const Limit l = limiter(uf, dt, el(q, shift(p, A, -1)), el(q, p), el(q, up1), el(q, shift(p, A, 2)),
                                    el(node_width, p), el(node_width, up1), dab(a + 1), dab(a), dab(a + 2), dac(a), dac(a + 1),
                                    zero_down, cases);
            const P up = l.lower ? p : up1;
            const double f = std::abs(el(node_dm, p)) / (el(rho_v, up) * el(node_width, up) * dbc(p[B]) * dcc(p[C]));
            el(face, p) = el(q, up) + (1.0 - f) * l.corr;
            if (zero_down && uf == 0.0 && l.corr != 0.0 && el(node_dm, p) != 0.0) ++cases.zero_down_corrected;
        });
        // The kinetic-energy change of each face, a quarter to each of the
        // four cells around the edge through the face's centre.
        over(box(0, n[A] - 1, 0, n[B], 0, n[C]), [&](const P& p) {
            const P r = shift(p, A, 1), l = shift(p, A, -1);
            const double vl = el(q, p), vr = el(q, r);
            const double fm = el(face, l), f0 = el(face, p), fp = el(face, r);
            const double dmm = el(node_dm, l), dm0 = el(node_dm, p), dmp = el(node_dm, r);
            const double ml = el(rho_v1, p) * el(node_cv2, p), mr = el(rho_v1, r) * el(node_cv2, r);
            const double ar = (vr - f0) * (dm0 * (vr - f0) + dmp * (fp - vr)) / mr;
            const double bl = (f0 - vl) * (dm0 * (f0 - vl) + dmm * (vl - fm)) / ml;
            const double e = 0.25 * dm0 * (0.5 * (ar + bl) + (vr - vl) * (f0 - 0.5 * (vl + vr)));
            const P cell = shift(p, A, 1);
            for (const P& c : {cell, shift(cell, B, 1), shift(cell, C, 1), shift(shift(cell, B, 1), C, 1)})
                el(s.delta_ke, c) += e;
        });
        loop({0, 0, 0}, n, [&](const P& p) {
            const P l = shift(p, A, -1);
            el(q, p) = (el(rho_v, p) * el(q, p) * el(node_cv1, p) + el(node_dm, l) * el(face, l) - el(node_dm, p) * el(face, p)) /
                       (el(node_cv2, p) * el(rho_v1, p));
        });
    }
    s.pass[A] = 0;
}

// Elements of the two arrays that differ, and the largest relative
// difference, over the whole arrays.
struct Difference {
    long count = 0;
    double worst = 0.0;
};

Difference compare(const Array3& got, const Array3& want)
{
    Difference d;
    for (std::size_t e = 0; e < want.size(); ++e) {
        const double g = got.data()[e], w = want.data()[e];
        if (g == w) continue;
        ++d.count;
        d.worst = std::max(d.worst, std::abs(g - w) / std::max(std::abs(w), 1e-300));
    }
    return d;
}

TEST(SweepReference, EachAxisMatchesThePlainFormulasOnAStretchedGrid)
{
    quor3d_test::open_stretched_state({8, 7, 9}, {1, 1, 1});
    sd::rke = true;
    sd::damping = false;
    const double dt = 0.1;

    // The x sweep first in its step, the y sweep second (after x), the z
    // sweep last: the three forms of the volumes before and after a sweep.
    const struct {
        int axis;
        std::array<int, 3> pass;
        void (*sweep)();
    } sweeps[] = {{0, {1, 1, 1}, sweep::remap_x}, {1, {0, 1, 1}, sweep::remap_y}, {2, {0, 0, 1}, sweep::remap_z}};
    const char* names[] = {"x", "y", "z"};
    for (const auto& c : sweeps) {
        SCOPED_TRACE(std::string(names[c.axis]) + " sweep");
        quor3d_test::random_sweep_state(11 + c.axis, dt);
        sd::dt = dt;
        sd::xpass = c.pass[0];
        sd::ypass = c.pass[1];
        sd::zpass = c.pass[2];
        State want = State::copy_shared();
        Cases cases;
        reference_sweep(want, c.axis, cases);
        c.sweep();

        const struct {
            const char* name;
            const Array3& got;
            const Array3& want;
        } results[] = {{"rho", sd::rho, want.rho},   {"energy", sd::energy, want.energy}, {"bx", sd::bx, want.b[0]},
                       {"by", sd::by, want.b[1]},    {"bz", sd::bz, want.b[2]},         {"vx", sd::vx, want.v[0]},
                       {"vy", sd::vy, want.v[1]},    {"vz", sd::vz, want.v[2]},         {"delta_ke", sd::delta_ke, want.delta_ke}};
        for (const auto& r : results) {
            const Difference d = compare(r.got, r.want);
            EXPECT_EQ(d.count, 0) << r.name << ": largest relative difference " << d.worst;
        }
        EXPECT_EQ(sd::xpass, want.pass[0]);
        EXPECT_EQ(sd::ypass, want.pass[1]);
        EXPECT_EQ(sd::zpass, want.pass[2]);

        // The state exercised every branch of the limiter.
        EXPECT_GT(cases.lower, 0);
        EXPECT_GT(cases.upper, 0);
        EXPECT_GT(cases.zero, 0);
        EXPECT_GT(cases.by_slope, 0);
        EXPECT_GT(cases.by_central, 0);
        EXPECT_GT(cases.by_upwind, 0);
        if (c.axis == 2) EXPECT_GT(cases.zero_down_corrected, 0);
    }
}

}  // namespace
