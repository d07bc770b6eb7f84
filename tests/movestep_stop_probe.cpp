// Takes one Lagrangian step of a small uniform state with the limits that
// "./input.deck" holds ("dt dtr resistivemhd", e.g. "0.1 nan 1"), for the
// tests of the stops on unusable limits: limits that no deck can produce.
#include <mpi.h>

#include <fstream>
#include <string>

#include "movestep.hpp"
#include "shared_data.hpp"
#include "state_support.hpp"

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    std::ifstream deck("input.deck");
    std::string dt, dtr;
    int resistive = 0;
    deck >> dt >> dtr >> resistive;
    quor3d_test::StateOptions o;
    o.cells = {8, 8, 8};
    quor3d_test::make_state(o);
    sd::rho.fill(1.0);
    sd::energy.fill(1.0);
    sd::resistivemhd = resistive != 0;
    sd::dt_multiplier = 0.8;
    sd::dt = std::stod(dt);
    sd::dtr = std::stod(dtr);
    movestep::lagrangian_step();
    MPI_Finalize();
    return 0;
}
