// Takes one Lagrangian step of a small uniform state with the limits that
// "./input.deck" holds ("dt dtr resistivemhd", e.g. "0.1 nan 1"), for the
// tests of the stops on unusable limits: limits that no deck can produce.
// With a fourth word "cold" it instead gives one cell of process 1 zero
// energy and computes the neutral fraction, then exchanges the ghost layers
// as a step would: a state that no valid restart can produce any more.
// With "frozen", "broken" or "resistivity" it gives the cell of global
// index (8, 4, 6), the last along the periodic x, an energy of 1e40 at time
// 1 (a step far too short to change the time), a NaN energy or a NaN
// resistivity, exchanges the ghost layers, computes the limits and takes
// the step. With "subcycle" the resistive limit collapses within the
// sub-cycle.
#include <mpi.h>

#include <cmath>
#include <fstream>
#include <string>

#include "boundary.hpp"
#include "emergence.hpp"
#include "movestep.hpp"
#include "shared_data.hpp"
#include "state_support.hpp"
#include "timestep.hpp"

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    std::ifstream deck("input.deck");
    std::string dt, dtr;
    int resistive = 0;
    std::string mode;
    deck >> dt >> dtr >> resistive >> mode;
    quor3d_test::StateOptions o;
    o.cells = {8, 8, 8};
    o.domain = {0.0, 1.0, 0.0, 1.0, 0.0, 0.5};  // z the narrowest
    quor3d_test::make_state(o);
    sd::rho.fill(1.0);
    sd::energy.fill(1.0);
    sd::resistivemhd = resistive != 0;
    sd::dt_multiplier = 0.8;
    if (mode == "cold") {
        if (sd::rank == 1) sd::energy(2, 2, 2) = 0.0;
        emergence::neutral_fraction();
        boundary::boundary_conditions();
        MPI_Finalize();
        return 0;
    }
    if (mode == "frozen" || mode == "broken" || mode == "resistivity") {
        const int global[3] = {8, 4, 6};
        const int local[3] = {global[0] - sd::nx * sd::coordinates[2], global[1] - sd::ny * sd::coordinates[1],
                              global[2] - sd::nz * sd::coordinates[0]};
        const int n[3] = {sd::nx, sd::ny, sd::nz};
        bool mine = true;
        for (int d = 0; d < 3; ++d) mine = mine && local[d] >= 1 && local[d] <= n[d];
        if (mine && mode == "resistivity") sd::eta(local[0], local[1], local[2]) = std::nan("");
        else if (mine) sd::energy(local[0], local[1], local[2]) = mode == "frozen" ? 1.0e40 : std::nan("");
        boundary::boundary_conditions();
        sd::time = 1.0;
        timestep::set_dt();
        movestep::lagrangian_step();
        MPI_Finalize();
        return 0;
    }
    sd::dt = std::stod(dt);
    sd::dtr = std::stod(dtr);
    if (mode == "subcycle") {
        // The resistive limit collapses after the first sub-step, at half
        // the step: the next sub-step is too short to move the clock.
        sd::time = 1.0;
        movestep::resistive_subcycle([] {}, [] {
            sd::dt = 1.0;  // as set_dt gives it again after each sub-step
            sd::dtr = 1.0e-300;
        });
        MPI_Finalize();
        return 0;
    }
    movestep::lagrangian_step();
    MPI_Finalize();
    return 0;
}
