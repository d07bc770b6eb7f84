// Non-owning views of the arrays, for the hot loops.
//
// A kernel takes the views it reads and writes, and the scalars it needs, by
// value. Inside it the compiler sees a few restrict-qualified local pointers
// with fixed strides, so nothing aliases and the x loop vectorises; through
// an `Array` reached by a global, the data pointer and the strides would be
// reloaded after every store.
//
// A view points at element (0, 0, 0) of its array (ghost layers sit at
// negative offsets). In the checked build it also carries the array's bounds
// and name and checks every index as `Array` does. A view does not keep its
// array alive: it is made where a kernel is called and dropped with it.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

#include "array.hpp"

namespace quor3d {

// Marks the innermost (x) loop of a kernel: contiguous, no loop-carried
// dependence through memory. Every stencil loop uses it through `for_block`
// or directly on its own x loop.
#define QUOR3D_SIMD _Pragma("GCC ivdep")

template <typename T = double>
struct View3 {
    T* __restrict p = nullptr;  // element (0, 0, 0)
    std::ptrdiff_t sy = 0;      // stride of j
    std::ptrdiff_t sz = 0;      // stride of k
#ifdef QUOR3D_CHECKED
    int lo[3] = {0, 0, 0};
    int hi[3] = {-1, -1, -1};
    const std::string* name = nullptr;
    bool allocated = false;
#endif

    T& operator()(int i, int j, int k) const
    {
#ifdef QUOR3D_CHECKED
        const int index[3] = {i, j, k};
        bool inside = allocated;
        for (int d = 0; d < 3; ++d) inside = inside && index[d] >= lo[d] && index[d] <= hi[d];
        if (!inside) detail::out_of_range(name, 3, index, lo, hi, allocated);
#endif
        // The row's address first: it does not change along an x loop, so
        // the compiler keeps one pointer per row and view (indexing p by the
        // whole offset instead keeps more values live and spills some inside
        // the loop).
        return (p + (sy * j + sz * k))[i];
    }

    // Offset between neighbours along an axis (0 x, 1 y, 2 z), for stencils
    // written once for three axes.
    template <int Axis>
    std::ptrdiff_t stride() const
    {
        static_assert(Axis >= 0 && Axis <= 2);
        if constexpr (Axis == 0) return 1;
        else if constexpr (Axis == 1) return sy;
        else return sz;
    }

    // Element (i, j, k) shifted by d along Axis: a stencil written once for
    // three axes reads its neighbours through this.
    template <int Axis>
    T& shifted(int i, int j, int k, int d) const
    {
        static_assert(Axis >= 0 && Axis <= 2);
        if constexpr (Axis == 0) return (*this)(i + d, j, k);
        else if constexpr (Axis == 1) return (*this)(i, j + d, k);
        else return (*this)(i, j, k + d);
    }

    // A writable view passes wherever a read-only one is asked for.
    operator View3<const T>() const
        requires(!std::is_const_v<T>)
    {
        View3<const T> c;
        c.p = p;
        c.sy = sy;
        c.sz = sz;
#ifdef QUOR3D_CHECKED
        for (int d = 0; d < 3; ++d) {
            c.lo[d] = lo[d];
            c.hi[d] = hi[d];
        }
        c.name = name;
        c.allocated = allocated;
#endif
        return c;
    }
};

template <typename T = double>
struct View1 {
    T* __restrict p = nullptr;  // element 0
#ifdef QUOR3D_CHECKED
    int lo = 0;
    int hi = -1;
    const std::string* name = nullptr;
    bool allocated = false;
#endif

    T& operator()(int i) const
    {
#ifdef QUOR3D_CHECKED
        if (!allocated || i < lo || i > hi) detail::out_of_range(name, 1, &i, &lo, &hi, allocated);
#endif
        return p[i];
    }

    operator View1<const T>() const
        requires(!std::is_const_v<T>)
    {
        View1<const T> c;
        c.p = p;
#ifdef QUOR3D_CHECKED
        c.lo = lo;
        c.hi = hi;
        c.name = name;
        c.allocated = allocated;
#endif
        return c;
    }
};

namespace detail {
// The view of rank `Rank` with elements `E` (T or const T) of an array.
template <int Rank, typename E, typename A>
auto make_view(A& a)
{
    if constexpr (Rank == 3) {
        View3<E> v;
        v.p = a.element_zero();
        v.sy = a.stride(1);
        v.sz = a.stride(2);
#ifdef QUOR3D_CHECKED
        for (int d = 0; d < 3; ++d) {
            v.lo[d] = a.lower(d);
            v.hi[d] = a.upper(d);
        }
        v.name = &a.name();
        v.allocated = a.allocated();
#endif
        return v;
    } else {
        View1<E> v;
        v.p = a.element_zero();
#ifdef QUOR3D_CHECKED
        v.lo = a.lower(0);
        v.hi = a.upper(0);
        v.name = &a.name();
        v.allocated = a.allocated();
#endif
        return v;
    }
}
}  // namespace detail

// Views of a 3-D or 1-D array (`View3`, `View1`); `cview` is the read-only
// form.
template <int Rank, typename T>
    requires(Rank == 1 || Rank == 3)
auto view(Array<Rank, T>& a)
{
    return detail::make_view<Rank, T>(a);
}
template <int Rank, typename T>
    requires(Rank == 1 || Rank == 3)
auto cview(const Array<Rank, T>& a)
{
    return detail::make_view<Rank, const T>(a);
}

// An inclusive index range of a block.
struct Range3 {
    int i0, i1, j0, j1, k0, k1;
};

// Every element of an array, ghost layers included.
template <typename T>
Range3 whole(const Array<3, T>& a)
{
    return {a.lower(0), a.upper(0), a.lower(1), a.upper(1), a.lower(2), a.upper(2)};
}

// Points visited by the block loops, summed: with QUOR3D_COUNT_PASSES (the
// phase bench's build only) every loop over a range adds its size, so a
// phase's visits divided by the cells of the block are the whole-block
// passes it makes; a pass of the piece loop counts once, as its widest
// stage, since its stages meet the block in cache. Elsewhere this compiles
// to nothing.
#ifdef QUOR3D_COUNT_PASSES
inline double visited_points = 0.0;
#endif
inline void count_visit([[maybe_unused]] const Range3& r)
{
#ifdef QUOR3D_COUNT_PASSES
    if (r.i1 >= r.i0 && r.j1 >= r.j0 && r.k1 >= r.k0)
        visited_points += (r.i1 - r.i0 + 1.0) * (r.j1 - r.j0 + 1.0) * (r.k1 - r.k0 + 1.0);
#endif
}

// The one loop form of a block: z outermost, x innermost and marked for
// vectorisation. `body(i, j, k)` must not branch on data and must not
// allocate; pass it views and scalars captured by value.
// The body is taken by value: its captured views are then locals the
// compiler keeps in registers.
template <typename Body>
inline void for_block(const Range3& r, Body body)
{
    count_visit(r);
    for (int k = r.k0; k <= r.k1; ++k)
        for (int j = r.j0; j <= r.j1; ++j) {
            QUOR3D_SIMD
            for (int i = r.i0; i <= r.i1; ++i) body(i, j, k);
        }
}

// The six slabs of `outer` around `inner` (which lies within it), as
// ranges: the layers below and above `inner` along z, then those along y
// within its z range, then those along x within its y and z ranges.
template <typename F>
inline void each_slab_outside(const Range3& outer, const Range3& inner, F f)
{
    const Range3 &o = outer, &n = inner;
    f(Range3{o.i0, o.i1, o.j0, o.j1, o.k0, n.k0 - 1});
    f(Range3{o.i0, o.i1, o.j0, o.j1, n.k1 + 1, o.k1});
    f(Range3{o.i0, o.i1, o.j0, n.j0 - 1, n.k0, n.k1});
    f(Range3{o.i0, o.i1, n.j1 + 1, o.j1, n.k0, n.k1});
    f(Range3{o.i0, n.i0 - 1, n.j0, n.j1, n.k0, n.k1});
    f(Range3{n.i1 + 1, o.i1, n.j0, n.j1, n.k0, n.k1});
}

// The elements of `outer` outside `inner`, each once, slab by slab.
template <typename Body>
inline void for_outside(const Range3& outer, const Range3& inner, Body body)
{
    each_slab_outside(outer, inner, [&](const Range3& slab) { for_block(slab, body); });
}

}  // namespace quor3d
