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
// and name and checks every index as `Array` does.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "array.hpp"

namespace quor3d {

// Marks the innermost (x) loop of a kernel: contiguous, no loop-carried
// dependence through memory. Every stencil loop uses it through `for_block`
// or directly on its own x loop.
#define QUOR3D_SIMD _Pragma("GCC ivdep")

#ifdef QUOR3D_CHECKED
namespace detail {
[[noreturn]] inline void view_out_of_range(const std::string* name, int rank, const int* index, const int* lower,
                                           const int* upper)
{
    std::string where = "(", bounds = "(";
    for (int d = 0; d < rank; ++d) {
        if (d > 0) {
            where += ", ";
            bounds += ", ";
        }
        where += std::to_string(index[d]);
        bounds += std::to_string(lower[d]) + ":" + std::to_string(upper[d]);
    }
    std::fprintf(stderr, "array index out of range: %s%s) outside bounds %s)\n",
                 name == nullptr || name->empty() ? "<unnamed>" : name->c_str(), where.c_str(), bounds.c_str());
    std::fflush(stderr);
    std::abort();
}
}  // namespace detail
#endif

template <typename T = double>
struct View3 {
    T* __restrict p = nullptr;  // element (0, 0, 0)
    std::ptrdiff_t sy = 0;      // stride of j
    std::ptrdiff_t sz = 0;      // stride of k
#ifdef QUOR3D_CHECKED
    int lo[3] = {0, 0, 0};
    int hi[3] = {-1, -1, -1};
    const std::string* name = nullptr;
#endif

    T& operator()(int i, int j, int k) const
    {
#ifdef QUOR3D_CHECKED
        const int index[3] = {i, j, k};
        for (int d = 0; d < 3; ++d)
            if (index[d] < lo[d] || index[d] > hi[d]) detail::view_out_of_range(name, 3, index, lo, hi);
#endif
        return p[i + sy * j + sz * k];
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
};

template <typename T = double>
struct View1 {
    T* __restrict p = nullptr;  // element 0
#ifdef QUOR3D_CHECKED
    int lo = 0;
    int hi = -1;
    const std::string* name = nullptr;
#endif

    T& operator()(int i) const
    {
#ifdef QUOR3D_CHECKED
        if (i < lo || i > hi) {
            const int l[1] = {lo}, h[1] = {hi}, idx[1] = {i};
            detail::view_out_of_range(name, 1, idx, l, h);
        }
#endif
        return p[i];
    }
};

// Views of an array; `cview` is the read-only form.
template <typename T>
View3<T> view(Array<3, T>& a)
{
    View3<T> v;
    v.p = a.element_zero();
    v.sy = a.stride(1);
    v.sz = a.stride(2);
#ifdef QUOR3D_CHECKED
    for (int d = 0; d < 3; ++d) {
        v.lo[d] = a.lower(d);
        v.hi[d] = a.allocated() ? a.upper(d) : a.lower(d) - 1;
    }
    v.name = &a.name();
#endif
    return v;
}

template <typename T>
View3<const T> cview(const Array<3, T>& a)
{
    View3<const T> v;
    v.p = a.element_zero();
    v.sy = a.stride(1);
    v.sz = a.stride(2);
#ifdef QUOR3D_CHECKED
    for (int d = 0; d < 3; ++d) {
        v.lo[d] = a.lower(d);
        v.hi[d] = a.allocated() ? a.upper(d) : a.lower(d) - 1;
    }
    v.name = &a.name();
#endif
    return v;
}

template <typename T>
View1<T> view(Array<1, T>& a)
{
    View1<T> v;
    v.p = a.element_zero();
#ifdef QUOR3D_CHECKED
    v.lo = a.lower(0);
    v.hi = a.allocated() ? a.upper(0) : a.lower(0) - 1;
    v.name = &a.name();
#endif
    return v;
}

template <typename T>
View1<const T> cview(const Array<1, T>& a)
{
    View1<const T> v;
    v.p = a.element_zero();
#ifdef QUOR3D_CHECKED
    v.lo = a.lower(0);
    v.hi = a.allocated() ? a.upper(0) : a.lower(0) - 1;
    v.name = &a.name();
#endif
    return v;
}

// An inclusive index range of a block.
struct Range3 {
    int i0, i1, j0, j1, k0, k1;
};

// The one loop form of a block: z outermost, x innermost and marked for
// vectorisation. `body(i, j, k)` must not branch on data and must not
// allocate; pass it views and scalars captured by value.
template <typename Body>
inline void for_block(const Range3& r, Body&& body)
{
    for (int k = r.k0; k <= r.k1; ++k)
        for (int j = r.j0; j <= r.j1; ++j) {
            QUOR3D_SIMD
            for (int i = r.i0; i <= r.i1; ++i) body(i, j, k);
        }
}

}  // namespace quor3d
