// The stencils of the staggered grid that the Lagrangian step and the
// partial-ionisation physics share, each written once for the three axes.
//
// Node (i, j, k) is the upper corner of cell (i, j, k): its eight cells are
// i..i+1, j..j+1, k..k+1, and the corner nodes of a cell are i-1..i,
// j-1..j, k-1..k. The order of every sum is fixed, which fixes its
// rounding: sums over eight points and over the four cells of a node's side
// run in storage order (x fastest); cell_gradient sums the four nodes of a
// cell's face in reverse storage order (sum4 with d = -1).
#pragma once

#include <type_traits>

#include "axes.hpp"
#include "view.hpp"

// Stencils are small and called inside the x loops of the kernels; they
// must be inlined there for those loops to vectorise.
#define QUOR3D_STENCIL [[gnu::always_inline]] inline
// The same for a kernel's loop body (a lambda) and for the point functions
// handed to the stencils: `[=](int i, int j, int k) QUOR3D_BODY { ... }`.
#define QUOR3D_BODY __attribute__((always_inline))

namespace stencil {

using quor3d::View1;
using quor3d::View3;
using CV = View3<const double>;
using C1 = View1<const double>;

using axes::along;
using axes::N;
using axes::shift;
using axes::sum8;

template <typename T>
QUOR3D_STENCIL T& at(const View3<T>& v, N n)
{
    return v(n.i, n.j, n.k);
}

// Sum of v over the four points n + {0, d}^2 across axis A (d = 1: the
// four cells of a node's side; d = -1: the four nodes of a cell's face).
template <int A, typename T>
QUOR3D_STENCIL double sum4(const View3<T>& v, N n, int d)
{
    constexpr int L = axes::lower_other(A), H = axes::upper_other(A);
    return at(v, n) + at(v, shift<L>(n, d)) + at(v, shift<H>(n, d)) + at(v, shift<H>(shift<L>(n, d), d));
}

// Mean field at a node from the four faces of component A around it.
template <int A>
QUOR3D_STENCIL double corner_field(const CV& b, N n)
{
    return 0.25 * sum4<A>(b, n, 1);
}

// Volume-weighted mean density of the eight cells around a node.
QUOR3D_STENCIL double node_density(const CV& rho, const CV& cv, N n)
{
    return sum8([&](N m) QUOR3D_BODY { return at(rho, m) * at(cv, m); }, n) /
           sum8([&](N m) QUOR3D_BODY { return at(cv, m); }, n);
}

// Component A of the current at a node: the curl of the face field at the
// two edge midpoints beside the node along A, averaged; each difference is
// taken between the two cell rows on either side of the node and divided by
// the centre spacing at the node's own index.
template <int A>
QUOR3D_STENCIL double corner_current(const CV (&b)[3], const C1 (&dc)[3], N n)
{
    constexpr int P = axes::next(A), Q = axes::after_next(A);
    const auto across = [&](const CV& f, auto axis, N m) QUOR3D_BODY {
        constexpr int X = decltype(axis)::value;
        return (at(f, shift<X>(m, 1)) - at(f, m)) / dc[X](along<X>(m));
    };
    using AP = std::integral_constant<int, P>;
    using AQ = std::integral_constant<int, Q>;
    const N m = shift<A>(n, 1);
    return 0.5 * (across(b[Q], AP{}, n) - across(b[P], AQ{}, n) + across(b[Q], AP{}, m) - across(b[P], AQ{}, m));
}

// Derivative along A over cell c of a node quantity: the mean over the
// cell's upper face minus the mean over its lower face, over the width.
template <int A, typename T>
QUOR3D_STENCIL double cell_gradient(const View3<T>& v, const C1& width, N c)
{
    return (0.25 * sum4<A>(v, c, -1) - 0.25 * sum4<A>(v, shift<A>(c, -1), -1)) / width(along<A>(c));
}

// The velocity gradient over a cell: d[a][x], the derivative of velocity
// component a along axis x, each from the node velocities around the cell.
struct VelocityGradient {
    double d[3][3];
    QUOR3D_STENCIL double divergence() const { return d[0][0] + d[1][1] + d[2][2]; }
    // Twice the strain rate across axes a and b: d[a][b] + d[b][a].
    QUOR3D_STENCIL double shear(int a, int b) const { return d[a][b] + d[b][a]; }
};

template <typename T>
QUOR3D_STENCIL VelocityGradient velocity_gradient(const View3<T> (&v)[3], const C1 (&width)[3], N c)
{
    VelocityGradient g;
    for (int a = 0; a < 3; ++a) {
        g.d[a][0] = cell_gradient<0>(v[a], width[0], c);
        g.d[a][1] = cell_gradient<1>(v[a], width[1], c);
        g.d[a][2] = cell_gradient<2>(v[a], width[2], c);
    }
    return g;
}

// A symmetric tensor of a cell (the viscous stress), its six components.
struct Symmetric {
    double xx, yy, zz, xy, xz, yz;
};

// q : grad v, the heating rate per unit volume of the stress q in the
// velocity gradient d.
QUOR3D_STENCIL double stress_heating(const Symmetric& q, const VelocityGradient& d)
{
    return q.xx * d.d[0][0] + q.yy * d.d[1][1] + q.zz * d.d[2][2] + q.xy * d.shear(0, 1) + q.xz * d.shear(0, 2) +
           q.yz * d.shear(1, 2);
}

}  // namespace stencil
