/*
 * Passes each request on to the array and turns std::bad_alloc into a printed message and an abort
 * of the whole job.
 */
#include "memory.hpp"

#include <iostream>
#include <new>

#include "job_stop.hpp"
#include "strings.hpp"

namespace memory {
namespace {

template <int R>
void allocate_or_abort(quor3d::Array<R>& a, const std::string& name, const typename quor3d::Array<R>::Bounds& lower,
                       const typename quor3d::Array<R>::Bounds& upper)
{
    try {
        a.allocate(name, lower, upper);
    } catch (const std::bad_alloc&) {
        // Bounds 0..99 along three axes give 1000000 elements, reported as 8000000 bytes with
        // 8-byte doubles.
        strings::write_line(std::cout, "Could not allocate", name, "of", sizeof(double) * element_count(lower, upper),
                            "bytes: not enough memory for this grid");
        // Memory may have run out on this process alone, so the stop cannot be collective: in
        // end_run, a process other than 0 would wait at the barrier.
        job_stop::abort_job();
    }
}

}  // namespace

void allocate(quor3d::Array1& a, const std::string& name, const std::array<int, 1>& lower,
              const std::array<int, 1>& upper)
{
    allocate_or_abort(a, name, lower, upper);
}
void allocate(quor3d::Array2& a, const std::string& name, const std::array<int, 2>& lower,
              const std::array<int, 2>& upper)
{
    allocate_or_abort(a, name, lower, upper);
}
void allocate(quor3d::Array3& a, const std::string& name, const std::array<int, 3>& lower,
              const std::array<int, 3>& upper)
{
    allocate_or_abort(a, name, lower, upper);
}

}  // namespace memory
