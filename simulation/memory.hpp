// Arrays allocated where the memory may not be there: a job that asks for
// more than the machine holds ends with a message, not a backtrace.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "array.hpp"

namespace memory {

// Elements of an array over lower..upper (inclusive) along each axis, as a
// double, so that no count of a grid too large to allocate wraps round.
template <std::size_t R>
double element_count(const std::array<int, R>& lower, const std::array<int, R>& upper)
{
    double count = 1.0;
    for (std::size_t d = 0; d < R; ++d) count *= static_cast<double>(upper[d]) - lower[d] + 1.0;
    return count;
}

// Allocates `a` (zero-filled) as Array::allocate does; when the memory is
// not there, ends the job with the array's name and the bytes asked for
// instead of an uncaught std::bad_alloc (a signal and a backtrace).
void allocate(quor3d::Array1& a, const std::string& name, const std::array<int, 1>& lower,
              const std::array<int, 1>& upper);
void allocate(quor3d::Array2& a, const std::string& name, const std::array<int, 2>& lower,
              const std::array<int, 2>& upper);
void allocate(quor3d::Array3& a, const std::string& name, const std::array<int, 3>& lower,
              const std::array<int, 3>& upper);

}  // namespace memory
