// Arrays with an inclusive lower and upper index per axis, as the staggered
// grid needs them (ghost layers live at negative indices), stored with the
// first (x) index fastest.
//
// Every array is zero-filled when allocated, so a run is reproducible and
// independent of the process count even where an algorithm reads an element
// before writing it.
//
// With QUOR3D_CHECKED defined (the test build) every index is checked and an
// out-of-range access stops the program with the array's name, the index and
// the bounds; without it the accessors compile to plain offset arithmetic.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "block_allocator.hpp"

namespace quor3d {

#ifdef QUOR3D_CHECKED
namespace detail {
// Stops the program on an index outside an array's bounds, naming the
// array, the index and the bounds. Shared by `Array` and its views.
[[noreturn]] inline void out_of_range(const std::string* name, int rank, const int* index, const int* lower,
                                      const int* upper, bool allocated)
{
    std::string where = "(";
    std::string bounds = "(";
    for (int d = 0; d < rank; ++d) {
        if (d > 0) {
            where += ", ";
            bounds += ", ";
        }
        where += std::to_string(index[d]);
        bounds += std::to_string(lower[d]) + ":" + std::to_string(upper[d]);
    }
    std::fprintf(stderr, "array index out of range: %s%s) outside bounds %s)%s\n",
                 name == nullptr || name->empty() ? "<unnamed>" : name->c_str(), where.c_str(), bounds.c_str(),
                 allocated ? "" : " (not allocated)");
    std::fflush(stderr);
    std::abort();
}
}  // namespace detail
#endif

template <int Rank, typename T = double>
class Array {
    static_assert(Rank >= 1 && Rank <= 3, "arrays are 1-, 2- or 3-dimensional");

public:
    using Bounds = std::array<int, Rank>;

    Array() = default;
    Array(std::string name, const Bounds& lower, const Bounds& upper) { allocate(std::move(name), lower, upper); }
    // The owner of its block: moved, never copied by accident; `copy` makes
    // the deliberate deep copy (a test's record of a state before a call).
    Array(Array&&) noexcept = default;
    Array& operator=(Array&&) noexcept = default;
    Array& operator=(const Array&) = delete;
    Array copy() const { return Array(*this); }

    // Replaces whatever the array held by a zero-filled block lower..upper.
    void allocate(std::string name, const Bounds& lower, const Bounds& upper)
    {
        name_ = std::move(name);
        lower_ = lower;
        upper_ = upper;
        std::size_t count = 1;
        for (int d = 0; d < Rank; ++d) {
            extent_[d] = upper_[d] - lower_[d] + 1;
            if (extent_[d] < 0) extent_[d] = 0;
            count *= static_cast<std::size_t>(extent_[d]);
        }
        stride1_ = Rank > 1 ? extent_[0] : 0;
        stride2_ = Rank > 2 ? static_cast<std::ptrdiff_t>(extent_[0]) * extent_[1] : 0;
        origin_ = lower_[0];
        if constexpr (Rank > 1) origin_ += stride1_ * lower_[1];
        if constexpr (Rank > 2) origin_ += stride2_ * lower_[2];
        storage_.assign(count, T{});
    }

    void deallocate()
    {
        Storage().swap(storage_);
        extent_ = {};
        lower_ = {};
        upper_ = {};
        stride1_ = stride2_ = origin_ = 0;
    }

    bool allocated() const { return !storage_.empty(); }
    const std::string& name() const { return name_; }
    int lower(int d) const { return lower_[d]; }
    int upper(int d) const { return upper_[d]; }
    int extent(int d) const { return extent_[d]; }
    std::size_t size() const { return storage_.size(); }
    T* data() { return storage_.data(); }
    const T* data() const { return storage_.data(); }

    // Address of element (0, ..., 0), which views index from; it may lie
    // outside the storage when 0 is outside the bounds, but is then never
    // dereferenced.
    T* element_zero() { return storage_.data() - origin_; }
    const T* element_zero() const { return storage_.data() - origin_; }
    // Distance between neighbours along axis d.
    std::ptrdiff_t stride(int d) const { return d == 0 ? 1 : d == 1 ? stride1_ : stride2_; }

    void fill(const T& value) { std::fill(storage_.begin(), storage_.end(), value); }

    T& operator()(int i)
        requires(Rank == 1)
    {
        check(i, 0, 0);
        return storage_[static_cast<std::size_t>(i - origin_)];
    }
    const T& operator()(int i) const
        requires(Rank == 1)
    {
        check(i, 0, 0);
        return storage_[static_cast<std::size_t>(i - origin_)];
    }
    T& operator()(int i, int j)
        requires(Rank == 2)
    {
        check(i, j, 0);
        return storage_[static_cast<std::size_t>(i + stride1_ * j - origin_)];
    }
    const T& operator()(int i, int j) const
        requires(Rank == 2)
    {
        check(i, j, 0);
        return storage_[static_cast<std::size_t>(i + stride1_ * j - origin_)];
    }
    T& operator()(int i, int j, int k)
        requires(Rank == 3)
    {
        check(i, j, k);
        return storage_[static_cast<std::size_t>(i + stride1_ * j + stride2_ * k - origin_)];
    }
    const T& operator()(int i, int j, int k) const
        requires(Rank == 3)
    {
        check(i, j, k);
        return storage_[static_cast<std::size_t>(i + stride1_ * j + stride2_ * k - origin_)];
    }

private:
    Array(const Array&) = default;

#ifdef QUOR3D_CHECKED
    void check(int i, int j, int k) const
    {
        const int index[3] = {i, j, k};
        bool inside = !storage_.empty();  // a freed array keeps no bounds worth trusting
        for (int d = 0; d < Rank; ++d) inside = inside && index[d] >= lower_[d] && index[d] <= upper_[d];
        if (!inside) detail::out_of_range(&name_, Rank, index, lower_.data(), upper_.data(), !storage_.empty());
    }
#else
    static void check(int, int, int) {}
#endif

    std::string name_;
    Bounds lower_{};
    Bounds upper_{};
    Bounds extent_{};
    std::ptrdiff_t stride1_ = 0;
    std::ptrdiff_t stride2_ = 0;
    std::ptrdiff_t origin_ = 0;
    using Storage = std::vector<T, BlockAllocator<T>>;
    Storage storage_;
};

using Array1 = Array<1>;
using Array2 = Array<2>;
using Array3 = Array<3>;

}  // namespace quor3d
