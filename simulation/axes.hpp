// Axis arithmetic for code written once for the three axes (0 x, 1 y, 2 z):
// which axes are the other two, the index along an axis, a point shifted
// along one, a box given along an axis and the other two, and the
// eight-point sum. One place for all of it, so that a
// sweep, a stencil and an exchange name the same axis the same way.
//
// The other two axes of A come in two orders, each with its own use:
// - ordered (`lower_other`, `upper_other`: the lower first): the order of a
//   face's transverse terms and of a plane's storage;
// - cyclic (`next`, `after_next`: A, next, after_next right-handed): the
//   order of a curl's terms.
#pragma once

#include "view.hpp"

namespace axes {

// An index triple.
struct N {
    int i, j, k;
};

constexpr int lower_other(int a) { return a == 0 ? 1 : 0; }
constexpr int upper_other(int a) { return a == 2 ? 1 : 2; }
constexpr int next(int a) { return (a + 1) % 3; }
constexpr int after_next(int a) { return (a + 2) % 3; }

// The index of (i, j, k) along A.
template <int A>
[[gnu::always_inline]] constexpr int along(int i, int j, int k)
{
    static_assert(A >= 0 && A <= 2);
    if constexpr (A == 0) return i;
    else if constexpr (A == 1) return j;
    else return k;
}
template <int A>
[[gnu::always_inline]] constexpr int along(N n)
{
    return along<A>(n.i, n.j, n.k);
}

// n moved by d along A.
template <int A>
[[gnu::always_inline]] constexpr N shift(N n, int d)
{
    static_assert(A >= 0 && A <= 2);
    if constexpr (A == 0) n.i += d;
    else if constexpr (A == 1) n.j += d;
    else n.k += d;
    return n;
}

// An inclusive run of indices along one axis.
struct Span {
    int lo, hi;
};

// The box that spans `a` along axis A, `b` along axis B (another one) and
// `c` along the third.
constexpr quor3d::Range3 box(int A, Span a, int B, Span b, Span c)
{
    Span s[3];
    s[A] = a;
    s[B] = b;
    s[3 - A - B] = c;
    return {s[0].lo, s[0].hi, s[1].lo, s[1].hi, s[2].lo, s[2].hi};
}

// Sum of a point function over the eight points n + {0,1}^3, in storage
// order (x fastest), which fixes its rounding.
template <typename F>
[[gnu::always_inline]] inline double sum8(F f, N n)
{
    const int i = n.i, j = n.j, k = n.k;
    return f(N{i, j, k}) + f(N{i + 1, j, k}) + f(N{i, j + 1, k}) + f(N{i + 1, j + 1, k}) + f(N{i, j, k + 1}) +
           f(N{i + 1, j, k + 1}) + f(N{i, j + 1, k + 1}) + f(N{i + 1, j + 1, k + 1});
}

// The same over the eight elements of a view.
template <typename T>
[[gnu::always_inline]] inline double sum8(const quor3d::View3<T>& a, N n)
{
    return sum8([&](N m) __attribute__((always_inline)) { return a(m.i, m.j, m.k); }, n);
}

}  // namespace axes
