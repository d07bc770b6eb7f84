#include "movestep.hpp"

#include <mpi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "boundary.hpp"
#include "constants.hpp"
#include "emergence.hpp"
#include "equation_of_state.hpp"
#include "job_stop.hpp"
#include "node_stencils.hpp"
#include "shared_data.hpp"
#include "strings.hpp"
#include "timestep.hpp"

namespace movestep {
namespace {

using quor3d::cview;
using quor3d::for_block;
using quor3d::Range3;
using quor3d::view;
using stencil::along;
using stencil::at;
using stencil::C1;
using stencil::CV;
using stencil::N;
using stencil::shift;
using V = quor3d::View3<double>;

// Lagrangian steps taken in this run: the main loop's step count; the
// messages name the step of the whole run.
int steps_taken = 0;

Range3 block(int lower, int upper_offset)
{
    return {lower, sd::nx + upper_offset, lower, sd::ny + upper_offset, lower, sd::nz + upper_offset};
}
Range3 nodes() { return block(0, 0); }
Range3 cells_with_first_ghosts() { return block(0, 1); }

struct Widths {
    C1 b[3];  // cell widths dxb, dyb, dzb
    C1 c[3];  // centre spacings dxc, dyc, dzc
};
Widths widths()
{
    return {{cview(sd::dxb), cview(sd::dyb), cview(sd::dzb)}, {cview(sd::dxc), cview(sd::dyc), cview(sd::dzc)}};
}

// start + the terms of the points of r, added one by one in block order (z
// outermost): a running total whose rounding does not depend on how the
// loops are vectorised. Kept out of the kernels, whose loops a sum would
// keep from vectorising.
template <typename Term>
double ordered_sum(const Range3& r, double start, Term term)
{
    quor3d::count_visit(r);
    double total = start;
    for (int k = r.k0; k <= r.k1; ++k)
        for (int j = r.j0; j <= r.j1; ++j)
            for (int i = r.i0; i <= r.i1; ++i) total = total + term(i, j, k);
    return total;
}

// for_block with a serial step after each x row: `body(i, j, k)` runs over
// the row (vectorised), then `after_row(j, k)`. A running total taken there
// over what the body left in a row buffer keeps block order without keeping
// the body's loop from vectorising.
template <typename Body, typename AfterRow>
void for_rows(const Range3& r, Body body, AfterRow after_row)
{
    quor3d::count_visit(r);
    for (int k = r.k0; k <= r.k1; ++k)
        for (int j = r.j0; j <= r.j1; ++j) {
            QUOR3D_SIMD
            for (int i = r.i0; i <= r.i1; ++i) body(i, j, k);
            after_row(j, k);
        }
}

std::array<CV, 3> face_field()
{
    return {cview(sd::bx), cview(sd::by), cview(sd::bz)};
}

// The current at the nodes, from the face field and the centre spacings.
struct NodeCurrent {
    CV b[3];
    C1 dc[3];
    // Components x, y, z at node n.
    QUOR3D_STENCIL std::array<double, 3> operator()(N n) const
    {
        return {stencil::corner_current<0>(b, dc, n), stencil::corner_current<1>(b, dc, n),
                stencil::corner_current<2>(b, dc, n)};
    }
};
NodeCurrent node_current()
{
    const Widths g = widths();
    const auto b = face_field();
    return {{b[0], b[1], b[2]}, {g.c[0], g.c[1], g.c[2]}};
}

// The magnitude of the current, as curlb holds it.
QUOR3D_STENCIL double magnitude(const std::array<double, 3>& j)
{
    return std::sqrt(j[0] * j[0] + j[1] * j[1] + j[2] * j[2]);
}

// Ends the run with `what` happened at this step, and, on a line of its
// own, the limit and the cell that set the step (or, when `resistive`, the
// resistive limit). Every process holds the same (global) limits, so all
// stop together.
[[noreturn]] void stop_at_step(const std::string& what, bool resistive)
{
    const std::string origin = timestep::limit_origin(resistive);
    job_stop::end_run(what + "\n" + origin);
}

// "at step N time T", as the stop messages place it.
std::string at_this_step()
{
    return strings::free_format("at step", sd::first_step + steps_taken, "time", sd::time).substr(1);
}

// A NaN limit would let the sub-cycle run for ever (no pass can reach its
// target) and a NaN state would be written out as if it were valid. An
// infinite resistive limit only means that nothing limits the sub-steps.
void require_usable(bool resistive)
{
    const double value = resistive ? sd::dtr : sd::dt;
    const bool usable = value > 0.0 && (resistive || std::isfinite(value));
    if (usable) return;
    stop_at_step(strings::free_format("The time-step limit", resistive ? "dtr" : "dt", "=", value, at_this_step(),
                                      resistive ? "is not a positive number; the run stops."
                                                : "is not a finite positive number; the run stops."),
                 resistive);
}

// A step too short to change the time would leave the clock where it is
// while the state goes on changing: the run would go on for ever, or until
// the state breaks, without a word.
void require_advancing()
{
    if (sd::time + sd::dt != sd::time) return;
    stop_at_step(strings::free_format("The time step dt =", sd::dt, at_this_step(),
                                      "no longer advances the time; the run stops."),
                 false);
}

// Likewise inside the resistive sub-cycle: a sub-step too short to move
// its clock would repeat for ever, since the pass that reaches the step's
// end never comes.
void require_substep_advancing(double clock, double substep, double target)
{
    if (clock + substep != clock) return;
    stop_at_step(strings::free_format("The resistive sub-step", substep, at_this_step(),
                                      "no longer advances the sub-cycle (at", clock, "of the step's dt =", target) +
                     "); the run stops.",
                 true);
}

// --- resistive sub-step ------------------------------------------------------

// Corner offsets o of a point (its corner nodes are the point minus o) in
// the order in which a node loop, z outermost, reaches them.
constexpr std::array<std::array<int, 3>, 8> corner_order{{{1, 1, 1},
                                                          {0, 1, 1},
                                                          {1, 0, 1},
                                                          {0, 0, 1},
                                                          {1, 1, 0},
                                                          {0, 1, 0},
                                                          {1, 0, 0},
                                                          {0, 0, 0}}};

// Adds to every point f of `r` the contributions `body(f, m, o)` of its
// corner nodes m = f - o that lie in the nodes 0..n, in the node loop's
// order: the same sums, in the same order, as a node loop that scatters
// into its cells or faces, but with each point written by one x loop.
// Offsets with o[skip] = 1 are left out (faces have no corners off their
// own plane).
// `start(j, k)` runs before the corners of a row and `end(j, k)` after them.
template <typename Start, typename Body, typename End>
void gather_corners(const Range3& r, int skip, Start start, Body body, End end)
{
    const int n[3] = {sd::nx, sd::ny, sd::nz};
    quor3d::count_visit(r);
    for (int k = r.k0; k <= r.k1; ++k)
        for (int j = r.j0; j <= r.j1; ++j) {
            start(j, k);
            for (const auto& o : corner_order) {
                if (skip >= 0 && o[skip] == 1) continue;
                const int mj = j - o[1], mk = k - o[2];
                if (mj < 0 || mj > n[1] || mk < 0 || mk > n[2]) continue;
                const int i0 = std::max(r.i0, o[0]), i1 = std::min(r.i1, n[0] + o[0]);
                const int ox = o[0];
                QUOR3D_SIMD
                for (int i = i0; i <= i1; ++i) body(N{i, j, k}, N{i - ox, mj, mk}, o);
            }
            end(j, k);
        }
}

template <typename Body>
void gather_corners(const Range3& r, int skip, Body body)
{
    gather_corners(r, skip, [](int, int) {}, body, [](int, int) {});
}

// Faraday's law on the faces of component A, one x row at a time: the row's
// field times face area (the transverse widths, the higher axis first) gives
// the flux, to which each corner node adds its two in-plane components of E
// over half its centre spacing, signed by where the face lies from the node;
// the flux over the area is the new field.
template <int A>
void faraday_faces(V b, const CV (&e)[3], const C1 (&half_dl)[3], const Widths& w, quor3d::Array1& row_buffer)
{
    constexpr int L = axes::lower_other(A), H = axes::upper_other(A);
    constexpr int P = axes::next(A), Q = axes::after_next(A);
    const C1 dl = w.b[L], dh = w.b[H];
    const CV ep = e[P], eq = e[Q];
    const C1 lp = half_dl[P], lq = half_dl[Q];
    const quor3d::View1<double> flux = view(row_buffer);
    const Range3 r = cells_with_first_ghosts();
    const auto to_flux = [=](int j, int k) {
        QUOR3D_SIMD
        for (int i = r.i0; i <= r.i1; ++i) {
            const N n{i, j, k};
            flux(i) = at(b, n) * dh(along<H>(n)) * dl(along<L>(n));
        }
    };
    const auto to_field = [=](int j, int k) {
        QUOR3D_SIMD
        for (int i = r.i0; i <= r.i1; ++i) {
            const N n{i, j, k};
            at(b, n) = flux(i) / (dh(along<H>(n)) * dl(along<L>(n)));
        }
    };
    gather_corners(r, A, to_flux, [=](N f, N m, const std::array<int, 3>& o) QUOR3D_BODY {
        const double sp = o[Q] == 0 ? 1.0 : -1.0;
        const double sq = o[P] == 0 ? -1.0 : 1.0;
        flux(f.i) = flux(f.i) + (sp * (lp(along<P>(m)) * at(ep, m)) + sq * (lq(along<Q>(m)) * at(eq, m)));
    }, to_field);
}

// Node values of the sub-step: current, its parts along and across the
// field, Ohmic heating share and electric field.
template <bool PartiallyIonised>
void resistive_nodes(Work& w, double dt)
{
    const NodeCurrent current = node_current();
    const CV eta = cview(sd::eta), eta_perp = cview(sd::eta_perp);
    const V curlb = view(sd::curlb), par = view(sd::parallel_current), perp = view(sd::perp_current);
    const V heat = view(w.heat()), ex = view(w.ex()), ey = view(w.ey()), ez = view(w.ez());
    const CV cv = cview(sd::cv);
    const C1 wx = cview(w.weight[0]), wy = cview(w.weight[1]), wz = cview(w.weight[2]);
    const quor3d::View1<double> share = view(w.rows[0]);
    const double guard = constants::tiny_guard;
    const Range3 r = nodes();
    double total = sd::total_ohmic_heating;
    for_rows(r, [=](int i, int j, int k) QUOR3D_BODY {
        const N n{i, j, k};
        const std::array<double, 3> jn = current(n);
        const double jx = jn[0], jy = jn[1], jz = jn[2];
        const double bx = stencil::corner_field<0>(current.b[0], n);
        const double by = stencil::corner_field<1>(current.b[1], n);
        const double bz = stencil::corner_field<2>(current.b[2], n);
        const double jb = jx * bx + jy * by + jz * bz;
        const double bb = std::max(bx * bx + by * by + bz * bz, guard);
        const double px = bx * jb / bb, py = by * jb / bb, pz = bz * jb / bb;
        const double qx = jx - px, qy = jy - py, qz = jz - pz;
        const double jmag = magnitude(jn);
        const double par2 = px * px + py * py + pz * pz;
        const double perp2 = qx * qx + qy * qy + qz * qz;
        curlb(i, j, k) = jmag;
        par(i, j, k) = std::sqrt(par2);
        perp(i, j, k) = std::sqrt(perp2);
        const double en = eta(i, j, k);
        if constexpr (PartiallyIonised) {
            const double ep = eta_perp(i, j, k);
            const double h = 0.125 * dt * (en * par2 + ep * perp2);
            heat(i, j, k) = h;
            share(i) = h * 8.0 * cv(i, j, k) * wx(i) * wy(j) * wz(k);
            ex(i, j, k) = en * px + ep * qx;
            ey(i, j, k) = en * py + ep * qy;
            ez(i, j, k) = en * pz + ep * qz;
        } else {
            const double h = 0.125 * dt * en * (jmag * jmag);
            heat(i, j, k) = h;
            share(i) = h * 8.0 * cv(i, j, k) * wx(i) * wy(j) * wz(k);
            ex(i, j, k) = en * jx;
            ey(i, j, k) = en * jy;
            ez(i, j, k) = en * jz;
        }
    }, [&](int, int) {
        for (int i = r.i0; i <= r.i1; ++i) total = total + share(i);
    });
    sd::total_ohmic_heating = total;
}

// --- predictor-corrector -----------------------------------------------------

// The views of the pass's intermediates, in the order of `intermediates`,
// which the piece loop points at the planes it holds.
using PassViews = std::array<pieces::Owned, n_intermediates>;
// Where the full step of a set of cells reads the kept intermediates: the
// pass's windows, or the face cells' boxes (the others are not read there).
using CellViews = std::array<CV, n_intermediates>;

CellViews cell_views(const PassViews& pv)
{
    CellViews c{};
    for (int i = 0; i < n_intermediates; ++i) c[i] = pv[i];
    return c;
}

// The uses of every intermediate, or of the kept ones, by one rule.
template <typename Use>
std::array<pieces::Use, n_intermediates> intermediate_uses(const PassViews& pv, Use use)
{
    std::array<pieces::Use, n_intermediates> u{};
    for (int c = 0; c < n_intermediates; ++c) u[c] = use(pv[c]);
    return u;
}
template <typename Use>
std::array<pieces::Use, n_kept> kept_uses(const PassViews& pv, Use use)
{
    std::array<pieces::Use, n_kept> u{};
    int m = 0;
    for (int c = 0; c < n_intermediates; ++c)
        if (intermediates[c].kept_as) u[m++] = use(pv[c]);
    return u;
}

// The viscous stress of a cell.
QUOR3D_STENCIL stencil::Symmetric stress_at(const CV (&q)[6], int i, int j, int k)
{
    return {q[0](i, j, k), q[1](i, j, k), q[2](i, j, k), q[3](i, j, k), q[4](i, j, k), q[5](i, j, k)};
}
// The stress views of a set of cells, xx, yy, zz, xy, xz, yz.
struct StressViews {
    CV q[6];
};
StressViews stress_views(const CellViews& c)
{
    return {{c[stress_xx], c[stress_yy], c[stress_zz], c[stress_xy], c[stress_xz], c[stress_yz]}};
}

// Difference across node n along X of a side value, given per side.
template <int X>
QUOR3D_STENCIL double across_node(double upper, double lower, const C1& dc, N n)
{
    return (upper - lower) / dc(along<X>(n));
}

// Difference across the node along X of the plain side means of cell array f.
template <int X>
QUOR3D_STENCIL double side_difference(const CV& f, const C1& dc, N n)
{
    return across_node<X>(0.25 * stencil::sum4<X>(f, shift<X>(n, 1), 1), 0.25 * stencil::sum4<X>(f, n, 1), dc, n);
}

// The same of the cv1-weighted side means of a field component scaled by cv1.
template <int X>
QUOR3D_STENCIL double weighted_side_difference(const CV& scaled, const CV& cv1, const C1& dc, N n)
{
    const N up = shift<X>(n, 1);
    return across_node<X>(stencil::sum4<X>(scaled, up, 1) / stencil::sum4<X>(cv1, up, 1),
                          stencil::sum4<X>(scaled, n, 1) / stencil::sum4<X>(cv1, n, 1), dc, n);
}

// Component A of the force per unit volume at node n: pressure gradient,
// divergence of the viscous stress, Lorentz force, and along z gravity.
template <int A>
QUOR3D_STENCIL double node_force(const CV& p, const CV (&q)[3][3], const double (&j)[3], const double (&b)[3],
                                 const C1 (&dc)[3], const C1& grav, double density, N n)
{
    constexpr int P = axes::next(A), Q = axes::after_next(A);
    double f = -side_difference<A>(p, dc[A], n) + side_difference<0>(q[0][A], dc[0], n) +
               side_difference<1>(q[1][A], dc[1], n) + side_difference<2>(q[2][A], dc[2], n) + j[P] * b[Q] -
               j[Q] * b[P];
    if constexpr (A == 2) f = f - grav(n.k) * density;
    return f;
}

// Lowest cell level relaxed towards the reference temperature: the one
// whose centre lies nearest z = 0 over the whole local zc, the lower on a
// tie.
int relaxation_level()
{
    int level = -1;
    for (int iz = 0; iz <= sd::nz + 2; ++iz)
        if (std::abs(sd::zc(iz)) < std::abs(sd::zc(level))) level = iz;
    return level;
}

// dt times the divergence of the half-step velocities over cell c.
QUOR3D_STENCIL double volume_change(const CV (&v1)[3], const C1 (&db)[3], double dt, N c)
{
    return dt * (stencil::cell_gradient<0>(v1[0], db[0], c) + stencil::cell_gradient<1>(v1[1], db[1], c) +
                 stencil::cell_gradient<2>(v1[2], db[2], c));
}

// set_dt reads the shock-viscosity pressure of the first ghost layer too.
// Across a face with a neighbour a ghost cell must hold what the neighbour
// keeps in its own cell, or the step length would depend on the process
// grid: there as in the interior, only a cell that shrinks keeps it. The
// ghost cells of a face without a neighbour keep the unfiltered value: the
// test would read the half-step velocity at the ghost nodes beyond that
// face, which nothing has written in this step. The interior cells are
// left to full_step_block, which forms their volume change anyway; this
// covers the ghost cells that lie across neighbour faces only, each once.
void keep_in_shrinking_ghost_cells()
{
    const CV v1[3] = {cview(sd::vx1), cview(sd::vy1), cview(sd::vz1)};
    const Widths g = widths();
    const C1 db[3] = {g.b[0], g.b[1], g.b[2]};
    const V p_visc = view(sd::p_visc);
    const double dt = sd::dt;
    int lo[3], hi[3];
    for (int d = 0; d < 3; ++d) {
        lo[d] = sd::neighbour(d, false) != MPI_PROC_NULL ? 0 : 1;
        hi[d] = sd::cells(d) + (sd::neighbour(d, true) != MPI_PROC_NULL ? 1 : 0);
    }
    const Range3 filtered{lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]};
    quor3d::for_outside(filtered, block(1, 0), [=](int i, int j, int k) QUOR3D_BODY {
        const double kept = p_visc(i, j, k);
        p_visc(i, j, k) = volume_change(v1, db, dt, N{i, j, k}) < 0.0 ? kept : 0.0;
    });
}

// Zeroes the elements of `a` outside `r`, for an array whose elements in r
// are all written next: the same as clearing the whole array first.
void zero_outside(quor3d::Array3& a, const Range3& r)
{
    const V v = view(a);
    quor3d::for_outside(quor3d::whole(a), r, [=](int i, int j, int k) { v(i, j, k) = 0.0; });
}

// Viscous heating of the half-step velocities, then the full-step volume,
// shock-viscosity pressure, density and energy of the interior cells in r,
// in one visit; Relax: the energy relaxes (backward Euler, rate 2) towards
// the reference temperature of its level. The heating stays in visc_heat for
// the run's total.
template <bool Relax>
void full_step_block(Work& w, const CellViews& s, const Range3& r)
{
    const CV v1[3] = {cview(sd::vx1), cview(sd::vy1), cview(sd::vz1)};
    const Widths g = widths();
    const C1 db[3] = {g.b[0], g.b[1], g.b[2]};
    const StressViews q = stress_views(s);
    const CV cv = cview(sd::cv), p = s[pressure1];
    const C1 t_ref = cview(sd::t_ref);
    const V heat = view(w.visc_heat), cv1 = view(sd::cv1), p_visc = view(sd::p_visc), rho = view(sd::rho),
            energy = view(sd::energy);
    const double dt = sd::dt, gm1 = sd::gamma - 1.0;
    for_block(r, [=](int i, int j, int k) QUOR3D_BODY {
        const stencil::VelocityGradient d = stencil::velocity_gradient(v1, db, N{i, j, k});
        const double h = stencil::stress_heating(stress_at(q.q, i, j, k), d);
        heat(i, j, k) = h;
        const double dv = dt * d.divergence();
        const double r = rho(i, j, k);
        cv1(i, j, k) = cv(i, j, k) * (1.0 + dv);
        const double kept = p_visc(i, j, k);
        p_visc(i, j, k) = dv < 0.0 ? kept : 0.0;
        rho(i, j, k) = r / (1.0 + dv);
        double e = energy(i, j, k) - dv * p(i, j, k) / r;
        if constexpr (Relax) e = (e + eos::ionised_energy(gm1, 2.0 * dt * t_ref(k))) / (1.0 + 2.0 * dt);
        energy(i, j, k) = e + dt * h / r;
    });
}

// full_step_block over r, its levels below `level` without the relaxation
// and the others with it.
void full_step(Work& w, const CellViews& s, const Range3& r, int level)
{
    Range3 below = r, above = r;
    below.k1 = std::min(r.k1, level - 1);
    above.k0 = std::max(r.k0, level);
    full_step_block<false>(w, s, below);
    full_step_block<true>(w, s, above);
}

// The cells 1..n of a block of n cells that touch no node of a block face,
// which the exchange of the half-step velocities or a wall rule may set; none
// when an axis has fewer than three cells.
Range3 inner_cells(const std::array<int, 3>& n) { return {2, n[0] - 1, 2, n[1] - 1, 2, n[2] - 1}; }
bool has_inner_cells(const std::array<int, 3>& n) { return n[0] >= 3 && n[1] >= 3 && n[2] >= 3; }

// Calls f(part, box) for the boxes that cut the cells r at the layers next
// to the faces, with the part of half_step_velocity_bcs_around from which
// all their corner nodes hold their final values (3: only after it).
template <typename F>
void by_final_part(const Range3& r, F f)
{
    struct Run {
        int lo, hi, part;
    };
    std::array<std::array<Run, 3>, 3> runs{};
    std::array<int, 3> count{};
    const int lo[3] = {r.i0, r.j0, r.k0}, hi[3] = {r.i1, r.j1, r.k1};
    for (int d = 0; d < 3; ++d) {
        const int n = sd::cells(d);
        const int lower = boundary::half_step_face_final(d, false), upper = boundary::half_step_face_final(d, true);
        // Cell 1 has corners on the lower face, cell n on the upper one.
        const std::array<Run, 3> cuts = n == 1 ? std::array<Run, 3>{{{1, 1, std::max(lower, upper)}, {}, {}}}
                                               : std::array<Run, 3>{{{1, 1, lower}, {2, n - 1, 0}, {n, n, upper}}};
        for (const Run& c : cuts) {
            const Run part{std::max(lo[d], c.lo), std::min(hi[d], c.hi), c.part};
            if (part.lo <= part.hi) runs[d][count[d]++] = part;
        }
    }
    for (int a = 0; a < count[2]; ++a)
        for (int b = 0; b < count[1]; ++b)
            for (int c = 0; c < count[0]; ++c) {
                const Run &x = runs[0][c], &y = runs[1][b], &z = runs[2][a];
                f(std::max({x.part, y.part, z.part}), Range3{x.lo, x.hi, y.lo, y.hi, z.lo, z.hi});
            }
}

// The ghost layers of the half-step velocities, and around their exchange
// the full step of the cells next to the faces (those the pass leaves), each
// box of them in the first part of the exchange that leaves its corner nodes
// final.
void face_cells_full_step()
{
    Work& w = work();
    const int level = relaxation_level();
    const auto run = [&](int part) {
        for (const Work::FaceCells& f : w.face_cells) {
            CellViews s{};
            for (int c = 0; c < n_intermediates; ++c)
                if (intermediates[c].kept_as) s[c] = cview(f.kept[c]);
            by_final_part(f.cells, [&](int final_part, const Range3& r) {
                if (final_part == part) full_step(w, s, r, level);
            });
        }
    };
    boundary::half_step_velocity_bcs_around(run);
    run(3);
}

// The ghost layers of energy, density and velocity; while their messages
// travel, the shock-viscosity pressure of the first ghost layer and the
// run's total of viscous heating, neither of which touches those arrays.
void new_state_ghosts_and_heating_total()
{
    boundary::energy_density_velocity_bcs_around([](int part) {
        if (part == 0) keep_in_shrinking_ghost_cells();
        if (part == 1) {
            const CV h = cview(work().visc_heat), cv = cview(sd::cv);
            const double dt = sd::dt;
            sd::total_visc_heating =
                ordered_sum({1, sd::nx, 1, sd::ny, 1, sd::nz}, sd::total_visc_heating,
                            [=](int i, int j, int k) { return h(i, j, k) * dt * cv(i, j, k); });
        }
    });
}

// --- open faces ------------------------------------------------------------------

// Velocity change over the step at the nodes of the face plane `layer`
// along A, over the whole plane, ghost nodes included.
template <int A>
void store_face_dv(quor3d::Array2& plane, int layer)
{
    constexpr int L = axes::lower_other(A), H = axes::upper_other(A);
    const CV v[3] = {cview(sd::vx), cview(sd::vy), cview(sd::vz)};
    const CV v1[3] = {cview(sd::vx1), cview(sd::vy1), cview(sd::vz1)};
    const Range3 r = axes::box(A, {layer, layer}, L, {-2, sd::cells(L) + 2}, {-2, sd::cells(H) + 2});
    quor3d::Array2* out = &plane;
    for_block(r, [=](int i, int j, int k) QUOR3D_BODY {
        const N n{i, j, k};
        const double dx = 2.0 * (at(v[0], n) - at(v1[0], n));
        const double dy = 2.0 * (at(v[1], n) - at(v1[1], n));
        const double dz = 2.0 * (at(v[2], n) - at(v1[2], n));
        (*out)(along<L>(n), along<H>(n)) = std::sqrt(dx * dx + dy * dy + dz * dz);
    });
}

// Planes per piece of the step's pass.
constexpr int pass_depth = 1;

// The pass's stages and windows, from the pass, for the start-up sizing of
// its windows.
std::array<pieces::Stage, 4> pass_stages(Work& w, const PassViews& pv, int level);
PassViews pass_views(Work& w);

// The face cells of a block of n cells as boxes: the six slabs around the
// inner cells, or the whole block when it has none.
std::vector<Range3> face_boxes(const std::array<int, 3>& n)
{
    const Range3 cells{1, n[0], 1, n[1], 1, n[2]};
    if (!has_inner_cells(n)) return {cells};
    std::vector<Range3> boxes;
    quor3d::each_slab_outside(cells, inner_cells(n), [&](const Range3& r) { boxes.push_back(r); });
    return boxes;
}

// The resistive sub-step's arrays with their bounds for a block of n cells.
template <typename F>
void each_ohmic_array(Work& w, const std::array<int, 3>& n, F f)
{
    static constexpr const char* names[4] = {"ohmic_heat", "ex", "ey", "ez"};
    for (int c = 0; c < 4; ++c) f(w.ohmic[c], names[c], {0, 0, 0}, n);
}

// Every block-sized work array and face box with its bounds for a block of
// n cells (`ohmic`: with the resistive sub-step's): one list for the
// allocation and for the start-up memory check. The face boxes must be
// there, with their cells set.
template <typename F>
void each_work_array(Work& w, const std::array<int, 3>& n, bool ohmic, F f)
{
    f(w.visc_heat, "visc_heat", {1, 1, 1}, n);
    for (Work::FaceCells& b : w.face_cells) {
        const std::array<int, 3> lo{b.cells.i0, b.cells.j0, b.cells.k0}, hi{b.cells.i1, b.cells.j1, b.cells.k1};
        for (int c = 0; c < n_intermediates; ++c)
            if (intermediates[c].kept_as) f(b.kept[c], intermediates[c].kept_as, lo, hi);
    }
    if (ohmic) each_ohmic_array(w, n, f);
}

void set_face_cells(Work& w, const std::array<int, 3>& n)
{
    w.face_cells.clear();
    for (const Range3& r : face_boxes(n)) w.face_cells.push_back({r, {}});
}

void allocate_array(quor3d::Array3& a, const char* name, const std::array<int, 3>& lo, const std::array<int, 3>& hi)
{
    a.allocate(name, lo, hi);
}

// Each window of the pass with the planes it holds at once and the spare
// planes kept beyond them, found from the pass's stages as the pass finds
// them: the one rule by which the windows are made and the memory check
// counts them.
template <typename F>
void each_window(Work& w, int nz, F f)
{
    const PassViews pv = pass_views(w);
    const auto stages = pass_stages(w, pv, 0);
    const pieces::Schedule schedule(stages);
    for (pieces::Window& x : w.intermediate) {
        const int held = schedule.window_planes(x, pass_depth);
        f(x, held, pieces::spare_planes(held, nz));
    }
}

void allocate(Work& w)
{
    const std::array<int, 3> n{sd::nx, sd::ny, sd::nz};
    set_face_cells(w, n);
    each_work_array(w, n, false, allocate_array);
    for (quor3d::Array3& a : w.ohmic) a.deallocate();
    for (int c = 0; c < n_intermediates; ++c) w.intermediate[c].shape(intermediates[c].window, 0, n[0] + 1, 0, n[1] + 1, false);
    each_window(w, n[2], [](pieces::Window& x, int held, int spare) { x.ensure(held, spare); });
    for (auto& row : w.rows) row.allocate("row", {-1}, {n[0] + 2});
    for (int d = 0; d < 3; ++d) {
        w.half_dl[d].allocate("half_dl", {0}, {n[d]});
        w.weight[d].allocate("weight", {0}, {n[d]});
        w.weight[d].fill(1.0);
        w.weight[d](0) = 0.5;
        w.weight[d](n[d]) = 0.5;
    }
}

// The resistive sub-step's arrays, which only a resistive run needs.
void allocate_ohmic(Work& w)
{
    if (!w.ohmic[0].allocated()) each_ohmic_array(w, {sd::nx, sd::ny, sd::nz}, allocate_array);
}

}  // namespace

Work& work()
{
    static Work w;
    const std::array<int, 3> block{sd::nx, sd::ny, sd::nz};
    if (w.block != block) {
        allocate(w);
        w.block = block;
    }
    return w;
}

double work_bytes(const std::array<int, 3>& block)
{
    Work unallocated;
    set_face_cells(unallocated, block);
    double bytes = 0.0;
    each_work_array(unallocated, block, sd::resistivemhd,
                    [&](quor3d::Array3&, const char*, const std::array<int, 3>& lo, const std::array<int, 3>& hi) {
                        double elements = 1.0;
                        for (int d = 0; d < 3; ++d) elements *= hi[d] - lo[d] + 1.0;
                        bytes += sizeof(double) * elements;
                    });
    // The windows of the pass, cells 0..n+1 across.
    const double plane = (block[0] + 2.0) * (block[1] + 2.0);
    each_window(unallocated, block[2], [&](pieces::Window&, int held, int spare) {
        bytes += sizeof(double) * (held + spare) * plane;
    });
    return bytes;
}

void eta_calc()
{
    zero_outside(sd::eta, block(-1, 1));
    zero_outside(sd::curlb, block(-1, 1));
    const NodeCurrent current = node_current();
    const V curlb = view(sd::curlb), eta = view(sd::eta);
    // Without resistivity eta is zero everywhere, whatever the current.
    const bool resistive = sd::resistivemhd;
    const double on = resistive ? sd::eta0 * sd::min_grid_spacing : 0.0, off = resistive ? sd::eta_background : 0.0,
                 j_max = sd::j_max;
    for_block(block(-1, 1), [=](int i, int j, int k) QUOR3D_BODY {
        const double c = magnitude(current(N{i, j, k}));
        curlb(i, j, k) = c;
        eta(i, j, k) = j_max <= c ? on : off;
    });
}

void resistivity_and_time_step()
{
    eta_calc();
    if (sd::include_neutrals) emergence::neutral_fraction();
    if (sd::partially_ionized) emergence::perpendicular_resistivity();
    timestep::set_dt();
}

int resistive_subcycle(const std::function<void()>& substep, const std::function<void()>& refresh)
{
    double t = 0.0;
    double target = 0.0;
    int passes = 0;
    bool last = false;
    while (!last) {
        target = sd::dt;
        require_usable(false);
        require_usable(true);
        double s = sd::dt < sd::dtr ? sd::dt : sd::dtr;
        if (t + s >= target) {
            last = true;
            s = target - t > 0.0 ? target - t : 0.0;
        }
        if (!last) require_substep_advancing(t, s, target);
        t = t + s;
        sd::dt = s;
        substep();
        refresh();
        ++passes;
    }
    sd::dt = target;
    sd::peak_substeps = std::max(sd::peak_substeps, passes);
    return passes;
}

void resistive_effects()
{
    Work& w = work();
    allocate_ohmic(w);
    const Widths g = widths();
    const double dt = sd::dt;
    const double a = 0.5 * dt;
    for (int d = 0; d < 3; ++d)
        for (int i = 0; i <= w.half_dl[d].upper(0); ++i) w.half_dl[d](i) = a * g.c[d](i);

    if (sd::partially_ionized) resistive_nodes<true>(w, dt);
    else resistive_nodes<false>(w, dt);

    const CV heat = cview(w.heat());
    const V energy = view(sd::energy);
    const CV rho = cview(sd::rho);
    gather_corners(cells_with_first_ghosts(), -1, [=](N c, N m, const std::array<int, 3>&) QUOR3D_BODY {
        at(energy, c) = at(energy, c) + at(heat, m) / at(rho, c);
    });

    const CV e[3] = {cview(w.ex()), cview(w.ey()), cview(w.ez())};
    const C1 half_dl[3] = {cview(w.half_dl[0]), cview(w.half_dl[1]), cview(w.half_dl[2])};
    faraday_faces<0>(view(sd::bx), e, half_dl, g, w.rows[0]);
    faraday_faces<1>(view(sd::by), e, half_dl, g, w.rows[0]);
    faraday_faces<2>(view(sd::bz), e, half_dl, g, w.rows[0]);

    boundary::bfield_energy_bcs();
}

namespace {

// The resistive sub-cycle, when on, then the clock moves on by the step.
void resistive_subcycle_and_time()
{
    ++steps_taken;
    if (sd::resistivemhd) {
        resistive_subcycle(resistive_effects, resistivity_and_time_step);
    }
    require_usable(false);
    require_advancing();
    sd::time = sd::time + sd::dt;
    sd::dt2 = 0.5 * sd::dt;
}

void open_face_dv()
{
    if (sd::any_open) store_boundary_dv();
}

constexpr quor3d::Phase step_phases[] = {
    {"resistive_subcycle_and_time", resistive_subcycle_and_time},
    {"half_and_inner_full_step", half_and_inner_full_step},
    {"open_face_dv", open_face_dv},
    {"face_cells_full_step", face_cells_full_step},
    {"new_state_ghosts_and_heating_total", new_state_ghosts_and_heating_total},
};

}  // namespace

std::span<const quor3d::Phase> phases() { return step_phases; }

void lagrangian_step()
{
    for (const quor3d::Phase& phase : step_phases) phase.run();
}

namespace {

// --- the half-and-full step pass ------------------------------------------------
//
// Each stage of the pass is built here from the pass's views, which the
// piece loop points at the planes it holds for each piece (so a stage
// reads them when it runs, not when it is built), and declares above its
// loop what that reads and writes along z (see pieces.hpp): change the two
// together. An array named in a use is named by its owner.

using pieces::reads;
using pieces::writes;

// The pieces of physics of the half step, each as its equation reads:
// the shock viscosity, the viscous stress, the cell-centred field and its
// induction (the equation of state is equation_of_state.hpp's).

// A component of g = -grad p across the two neighbouring cells, upper and
// lower, over the width of the centre cell alone.
QUOR3D_STENCIL double shock_normal(double upper, double lower, double width)
{
    return -(upper - lower) / width;
}

// Squared length along A of the chord through the cell in the direction g.
QUOR3D_STENCIL double chord2(double width, double g2, double ga)
{
    return width * width * g2 / (ga * ga + 1.0e-20);
}

// 1 when a >= b, else 0.
QUOR3D_STENCIL double step_weight(double a, double b) { return a - b >= 0.0 ? 1.0 : 0.0; }

// The shock front of a cell: the strain rate along the shock normal g
// (negative in compression) and the length over which the shock
// viscosity acts, the cell's chord along g (the shortest of the three axes'
// chords), never below the smallest grid spacing.
struct ShockFront {
    double strain, length;
};
QUOR3D_STENCIL ShockFront shock_front(const stencil::VelocityGradient& d, const double (&g)[3], const double (&width)[3],
                                      double min_spacing2)
{
    const double gx = g[0], gy = g[1], gz = g[2];
    const double g2 = gx * gx + gy * gy + gz * gz;
    const double strain = (gx * gx * d.d[0][0] + gy * gy * d.d[1][1] + gz * gz * d.d[2][2] + gx * gy * d.shear(0, 1) +
                           gx * gz * d.shear(0, 2) + gy * gz * d.shear(1, 2)) /
                          (g2 + 1.0e-20);
    const double wx = width[0], wy = width[1], wz = width[2];
    const double lx2 = chord2(wx, g2, gx), ly2 = chord2(wy, g2, gy), lz2 = chord2(wz, g2, gz);
    // The shortest chord, by the largest |g_a| / width_a; ties go to x, then y.
    const double hxy = step_weight(std::abs(gx) * wy, std::abs(gy) * wx);
    const double hxz = step_weight(std::abs(gx) * wz, std::abs(gz) * wx);
    const double hyz = step_weight(std::abs(gy) * wz, std::abs(gz) * wy);
    const double ls2 = hxy * (hxz * lx2 + (1.0 - hxz) * lz2) + (1.0 - hxy) * (hyz * ly2 + (1.0 - hyz) * lz2);
    return {strain, std::sqrt((min_spacing2 + ls2) * step_weight(g2, 1.0e-6))};
}

// The viscous stress: the traceless rate of strain times f, the density
// times the length times the viscosity.
QUOR3D_STENCIL stencil::Symmetric viscous_stress(const stencil::VelocityGradient& d, double f)
{
    const double (&v)[3][3] = d.d;
    return {(2.0 * v[0][0] / 3.0 - (v[1][1] + v[2][2]) / 3.0) * f,
            (2.0 * v[1][1] / 3.0 - (v[0][0] + v[2][2]) / 3.0) * f,
            (2.0 * v[2][2] / 3.0 - (v[0][0] + v[1][1]) / 3.0) * f,
            0.5 * d.shear(0, 1) * f,
            0.5 * d.shear(0, 2) * f,
            0.5 * d.shear(1, 2) * f};
}

// The shock-viscosity pressure: quadratic and linear in the strain along
// the normal, carried only by a cell that both compresses along the normal
// and shrinks (dvol < 0).
QUOR3D_STENCIL double shock_pressure(double rho, const ShockFront& s, double dvol, double cf, double visc1,
                                     double visc2)
{
    const double lc = (s.strain < 0.0) & (dvol < 0.0) ? s.length : 0.0;
    return rho * (visc2 * ((lc * s.strain) * (lc * s.strain)) + visc1 * lc * std::abs(s.strain) * cf);
}

// The cell-centred field: the mean of each component's two faces.
QUOR3D_STENCIL std::array<double, 3> cell_field(const std::array<CV, 3>& b, N c)
{
    return {(at(b[0], c) + at(b[0], shift<0>(c, -1))) * 0.5, (at(b[1], c) + at(b[1], shift<1>(c, -1))) * 0.5,
            (at(b[2], c) + at(b[2], shift<2>(c, -1))) * 0.5};
}

// Half a step of induction, (b + dt2 (b . grad) v) / (1 + dvol), each
// component using those already updated.
QUOR3D_STENCIL std::array<double, 3> half_step_induction(std::array<double, 3> b, const stencil::VelocityGradient& g,
                                                         double dt2, double dvol)
{
    const double (&d)[3][3] = g.d;
    b[0] = (b[0] + dt2 * (d[0][0] * b[0] + d[0][1] * b[1] + d[0][2] * b[2])) / (1.0 + dvol);
    b[1] = (b[1] + dt2 * (d[1][0] * b[0] + d[1][1] * b[1] + d[1][2] * b[2])) / (1.0 + dvol);
    b[2] = (b[2] + dt2 * (d[2][0] * b[0] + d[2][1] * b[1] + d[2][2] * b[2])) / (1.0 + dvol);
    return b;
}

// The half step of the cells 0..n+1 of each axis: shock viscosity and the
// viscous stress from the velocity gradient, the half-step volume, the
// pressure of the equation of state at the half-step density and energy,
// and the half-step field; into the pass's windows, cv1 and p_visc. The
// shock normal is minus the gradient of the pressure at the start of the
// step, formed where it is needed: the rows j-1, j, j+1 of the present level
// in a ring of three row buffers, each row formed once, the levels above and
// below in the loop itself.
pieces::Stage half_step_cells(Work& w, const PassViews& pv)
{
    return {"half_step_cells",
            {0, sd::nz + 1},
            pieces::join(std::array{reads(sd::vx, -1, 0), reads(sd::vy, -1, 0), reads(sd::vz, -1, 0),
                                    reads(sd::rho, -1, 1), reads(sd::energy, -1, 1), writes(sd::p_visc), writes(sd::cv1)},
                         intermediate_uses(pv, [](const pieces::Owned& x) { return writes(x); })),
            [&w, &pv](pieces::Planes z) {
                const CV v[3] = {cview(sd::vx), cview(sd::vy), cview(sd::vz)};
                const Widths g = widths();
                const C1 db[3] = {g.b[0], g.b[1], g.b[2]};
                const CV rho = cview(sd::rho), cv = cview(sd::cv), energy = cview(sd::energy), xi = cview(sd::xi_n);
                const auto b = face_field();
                const V p_visc = view(sd::p_visc), cv1 = view(sd::cv1), pressure = pv[pressure1];
                const V q[6] = {pv[stress_xx], pv[stress_yy], pv[stress_zz], pv[stress_xy], pv[stress_xz], pv[stress_yz]};
                const V b1[3] = {pv[field1_x], pv[field1_y], pv[field1_z]};
                const double dt2 = sd::dt2, gamma = sd::gamma, visc1 = sd::visc1, visc2 = sd::visc2;
                const double gm1 = sd::gamma - 1.0, ip = sd::ionise_pot;
                const double min_spacing2 = sd::min_grid_spacing * sd::min_grid_spacing;
                const auto start_pressure = [=](int i, int j, int k) QUOR3D_BODY {
                    return eos::pressure_via_specific(gm1, rho(i, j, k), energy(i, j, k), xi(i, j, k), ip);
                };
                const auto cell = [=](int i, int j, int k, const C1& below, const C1& centre,
                                      const C1& above) QUOR3D_BODY {
                    const N c{i, j, k};
                    const stencil::VelocityGradient d = stencil::velocity_gradient(v, db, c);
                    const double dvol = dt2 * d.divergence();
                    const double normal[3] = {shock_normal(centre(i + 1), centre(i - 1), db[0](i)),
                                              shock_normal(above(i), below(i), db[1](j)),
                                              shock_normal(start_pressure(i, j, k + 1), start_pressure(i, j, k - 1),
                                                           db[2](k))};
                    const ShockFront front = shock_front(d, normal, {db[0](i), db[1](j), db[2](k)}, min_spacing2);
                    const std::array<double, 3> b0 = cell_field(b, c);
                    const double r = rho(i, j, k), p0 = centre(i);
                    const double cf = std::sqrt(eos::fast_speed2(gamma, p0, b0[0], b0[1], b0[2], r));
                    const double nu = visc2 * front.length * std::abs(front.strain) + visc1 * cf;
                    const stencil::Symmetric s = viscous_stress(d, r * front.length * nu);
                    q[0](i, j, k) = s.xx;
                    q[1](i, j, k) = s.yy;
                    q[2](i, j, k) = s.zz;
                    q[3](i, j, k) = s.xy;
                    q[4](i, j, k) = s.xz;
                    q[5](i, j, k) = s.yz;
                    const double h = stencil::stress_heating(s, d);
                    p_visc(i, j, k) = shock_pressure(r, front, dvol, cf, visc1, visc2);
                    const double v0 = cv(i, j, k), volume = v0 * (1.0 + dvol);
                    cv1(i, j, k) = volume;
                    // The energy carries the pressure work of the half-step
                    // volume change and half a step of viscous heating.
                    pressure(i, j, k) = eos::pressure(gm1 * r * v0 / volume,
                                                      at(energy, c) - p0 * (volume / v0 - 1.0) / r + dt2 * h / r,
                                                      at(xi, c), ip);
                    // Stored times the half-step volume, as the momentum
                    // update takes it.
                    const std::array<double, 3> b_half = half_step_induction(b0, d, dt2, dvol);
                    b1[0](i, j, k) = b_half[0] * volume;
                    b1[1](i, j, k) = b_half[1] * volume;
                    b1[2](i, j, k) = b_half[2] * volume;
                };
                const Range3 r = pieces::clip(cells_with_first_ghosts(), z);
                quor3d::count_visit(r);
                const quor3d::View1<double> ring[3] = {view(w.rows[0]), view(w.rows[1]), view(w.rows[2])};
                const auto form_row = [=](int j, int k) {
                    const quor3d::View1<double> out = ring[(j + 3) % 3];
                    QUOR3D_SIMD
                    for (int i = r.i0 - 1; i <= r.i1 + 1; ++i) out(i) = start_pressure(i, j, k);
                };
                for (int k = r.k0; k <= r.k1; ++k) {
                    form_row(r.j0 - 1, k);
                    form_row(r.j0, k);
                    for (int j = r.j0; j <= r.j1; ++j) {
                        form_row(j + 1, k);
                        const C1 below = ring[(j + 2) % 3], centre = ring[j % 3], above = ring[(j + 1) % 3];
                        QUOR3D_SIMD
                        for (int i = r.i0; i <= r.i1; ++i) cell(i, j, k, below, centre, above);
                    }
                }
            }};
}

// The velocities at the half and the full step at the nodes 0..n: the
// force per unit volume (pressure gradient, divergence of the viscous
// stress, Lorentz force of the half-step field and current, and gravity)
// over the node density. Node k reads the cells of planes k and k + 1.
pieces::Stage momentum_update(const PassViews& pv)
{
    return {"momentum_update",
            {0, sd::nz},
            pieces::join(std::array{reads(sd::cv1, 0, 1), reads(sd::rho, 0, 1), writes(sd::vx), writes(sd::vy),
                                    writes(sd::vz), writes(sd::vx1), writes(sd::vy1), writes(sd::vz1)},
                         intermediate_uses(pv, [](const pieces::Owned& x) { return reads(x, 0, 1); })),
            [&pv](pieces::Planes z) {
                const CV rho = cview(sd::rho), cv = cview(sd::cv), cv1 = cview(sd::cv1), p = pv[pressure1];
                const CV b1[3] = {pv[field1_x], pv[field1_y], pv[field1_z]};
                // Copied straight from the pass's views: through a copy of
                // the whole table the compiler keeps more of them live in
                // the loop (some 6% more instructions there).
                const CV qxx = pv[stress_xx], qyy = pv[stress_yy], qzz = pv[stress_zz], qxy = pv[stress_xy],
                         qxz = pv[stress_xz], qyz = pv[stress_yz];
                const CV q[3][3] = {{qxx, qxy, qxz}, {qxy, qyy, qyz}, {qxz, qyz, qzz}};
                const Widths g = widths();
                const C1 dc[3] = {g.c[0], g.c[1], g.c[2]};
                const C1 grav = cview(sd::grav);
                const V v[3] = {view(sd::vx), view(sd::vy), view(sd::vz)};
                const V v1[3] = {view(sd::vx1), view(sd::vy1), view(sd::vz1)};
                const double dt = sd::dt, dt2 = sd::dt2;
                pieces::for_planes(nodes(), z, [=](int i, int j, int k) QUOR3D_BODY {
                    const N n{i, j, k};
                    const double density = stencil::node_density(rho, cv, n);
                    const double volume = stencil::sum8([&](N m) QUOR3D_BODY { return at(cv1, m); }, n);
                    const double b[3] = {stencil::sum8([&](N m) QUOR3D_BODY { return at(b1[0], m); }, n) / volume,
                                         stencil::sum8([&](N m) QUOR3D_BODY { return at(b1[1], m); }, n) / volume,
                                         stencil::sum8([&](N m) QUOR3D_BODY { return at(b1[2], m); }, n) / volume};
                    const double cur[3] = {weighted_side_difference<1>(b1[2], cv1, dc[1], n) -
                                               weighted_side_difference<2>(b1[1], cv1, dc[2], n),
                                           weighted_side_difference<2>(b1[0], cv1, dc[2], n) -
                                               weighted_side_difference<0>(b1[2], cv1, dc[0], n),
                                           weighted_side_difference<0>(b1[1], cv1, dc[0], n) -
                                               weighted_side_difference<1>(b1[0], cv1, dc[1], n)};
                    const double f[3] = {node_force<0>(p, q, cur, b, dc, grav, density, n),
                                         node_force<1>(p, q, cur, b, dc, grav, density, n),
                                         node_force<2>(p, q, cur, b, dc, grav, density, n)};
                    const auto advance = [&](int c) QUOR3D_BODY {
                        const double v0 = v[c](i, j, k);
                        v1[c](i, j, k) = v0 + dt2 * f[c] / density;
                        v[c](i, j, k) = v0 + dt * f[c] / density;
                    };
                    advance(0);
                    advance(1);
                    advance(2);
                });
            }};
}

// The kept intermediates of the face cells, out of the pass's windows into
// the face cells' boxes, which this stage alone touches (and so has no uses
// for them).
pieces::Stage keep_face_cells(Work& w, const PassViews& pv)
{
    return {"keep_face_cells", {1, sd::nz}, kept_uses(pv, [](const pieces::Owned& x) { return reads(x); }),
            [&w, &pv](pieces::Planes z) {
                for (Work::FaceCells& f : w.face_cells)
                    for (int c = 0; c < n_intermediates; ++c) {
                        if (!intermediates[c].kept_as) continue;
                        const V out = view(f.kept[c]);
                        const CV in = pv[c];
                        pieces::for_planes(f.cells, z, [=](int i, int j, int k) { out(i, j, k) = in(i, j, k); });
                    }
            }};
}

// The full step of the cells that touch no node of a block face, from the
// nodes around them: a cell of plane k follows the nodes of planes k - 1
// and k.
pieces::Stage inner_full_step(Work& w, const PassViews& pv, int level)
{
    return {"inner_full_step",
            {2, sd::nz - 1},
            pieces::join(std::array{reads(sd::vx1, -1, 0), reads(sd::vy1, -1, 0), reads(sd::vz1, -1, 0),
                                    reads(sd::p_visc), writes(w.visc_heat), writes(sd::cv1), writes(sd::p_visc),
                                    writes(sd::rho), writes(sd::energy)},
                         kept_uses(pv, [](const pieces::Owned& x) { return reads(x); })),
            [&w, &pv, level](pieces::Planes z) {
                const std::array<int, 3> n{sd::nx, sd::ny, sd::nz};
                if (!has_inner_cells(n)) return;
                full_step(w, cell_views(pv), pieces::clip(inner_cells(n), z), level);
            }};
}

// The pass's views, of the planes its windows hold.
PassViews pass_views(Work& w)
{
    PassViews pv;
    for (int c = 0; c < n_intermediates; ++c) pv[c] = w.intermediate[c].view();
    return pv;
}

// The stages of the pass, in program order.
std::array<pieces::Stage, 4> pass_stages(Work& w, const PassViews& pv, int level)
{
    return {half_step_cells(w, pv), momentum_update(pv), keep_face_cells(w, pv), inner_full_step(w, pv, level)};
}

// The pass's windows with their views.
std::array<pieces::Windowed, n_intermediates> pass_windows(Work& w, PassViews& pv)
{
    std::array<pieces::Windowed, n_intermediates> windows{};
    for (int c = 0; c < n_intermediates; ++c) windows[c] = {&w.intermediate[c], &pv[c]};
    return windows;
}

}  // namespace

// The nodes of plane k follow the cells of planes k and k + 1, whose
// intermediates are then held no longer than those planes are read, and the
// cells of plane k that touch no face node follow the nodes around them.
void half_and_inner_full_step()
{
    Work& w = work();
    zero_outside(sd::p_visc, cells_with_first_ghosts());
    PassViews pv = pass_views(w);
    const auto stages = pass_stages(w, pv, relaxation_level());
    pieces::run(stages, pass_windows(w, pv), pass_depth);
}

void store_boundary_dv()
{
    auto open = [](int axis, bool upper) {
        return sd::face_kind(axis, upper) == constants::bc_open && sd::neighbour(axis, upper) == MPI_PROC_NULL;
    };
    if (open(0, true)) store_face_dv<0>(sd::dv_right, sd::nx);
    if (open(0, false)) store_face_dv<0>(sd::dv_left, 0);
    if (open(1, true)) store_face_dv<1>(sd::dv_up, sd::ny);
    if (open(1, false)) store_face_dv<1>(sd::dv_down, 0);
    if (open(2, true)) store_face_dv<2>(sd::dv_back, sd::nz);
    if (open(2, false)) store_face_dv<2>(sd::dv_front, 0);
}

}  // namespace movestep
