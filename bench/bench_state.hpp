// The box every whole-physics benchmark starts from: n^3 cells on the
// processes of the job, the example deck's viscosity, time-step multiplier
// and gamma, periodic sides and closed walls at the bottom and the top. The
// caller then fills the fields.
#pragma once

#include <mpi.h>

#include <cstdlib>

#include "boundary.hpp"
#include "constants.hpp"
#include "procgrid.hpp"
#include "quor3d.hpp"
#include "setup.hpp"
#include "shared_data.hpp"
#include "start_fields.hpp"

namespace quor3d_bench {

struct Domain {
    double x_start, x_end, y_start, y_end, z_start, z_end;
};
inline constexpr Domain example_domain{-20.0, 20.0, -20.0, 20.0, -30.0, 30.0};

inline void make_box(int n, const Domain& d = example_domain)
{
    MPI_Comm_size(MPI_COMM_WORLD, &sd::nproc);
    MPI_Comm_rank(MPI_COMM_WORLD, &sd::rank);
    setup::minimal_init();
    sd::nx_global = sd::ny_global = sd::nz_global = n;
    sd::x_start = d.x_start;
    sd::x_end = d.x_end;
    sd::y_start = d.y_start;
    sd::y_end = d.y_end;
    sd::z_start = d.z_start;
    sd::z_end = d.z_end;
    sd::gamma = 5.0 / 3.0;
    sd::visc1 = 0.1;
    sd::visc2 = 0.5;
    sd::dt_multiplier = 0.8;
    sd::xbc_left = sd::xbc_right = sd::ybc_down = sd::ybc_up = constants::bc_periodic;
    sd::zbc_front = sd::zbc_back = constants::bc_other;
    boundary::set_boundary_conditions();
    procgrid::mpi_initialise();
    setup::after_control();
    setup::grid();
}

// The example deck's physics on an n^3 grid: the equilibrium atmosphere with
// the twisted flux tube, ghost layers filled.
inline void make_atmosphere(int n)
{
    make_box(n);
    start_fields::equilibrium();
    start_fields::twisted_tube();
    boundary::boundary_conditions();
    quor3d::apply_density_floor();
}

// The start of a whole-step benchmark, after MPI_Init: the cells per axis
// (argument 1, default 64) and the timed steps (argument 2, default 20),
// with the atmosphere made for that size.
struct WholeSteps {
    int n, steps;
};
inline WholeSteps start_whole_steps(int argc, char** argv)
{
    quor3d::set_flush_to_zero();
    const WholeSteps w{argc > 1 ? std::atoi(argv[1]) : 64, argc > 2 ? std::atoi(argv[2]) : 20};
    make_atmosphere(w.n);
    return w;
}

}  // namespace quor3d_bench
