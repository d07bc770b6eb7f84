// Runs a few steps of a stratified atmosphere with the flux tube through
// open far-field faces, on every process layout of this job, and writes
// each layout's gathered state to farfield-<x>x<y>x<z>.bin in the current
// folder (process 0), for comparison across process counts. Three boxes:
// every face open without and with the damping layer, and x periodic with
// open y faces between closed z walls.
#include <mpi.h>

#include <array>
#include <vector>

#include "boundary.hpp"
#include "constants.hpp"
#include "layouts.hpp"
#include "quor3d.hpp"
#include "shared_data.hpp"
#include "start_fields.hpp"
#include "state_support.hpp"
#include "wave_support.hpp"

namespace {

using constants::bc_open;
using constants::bc_other;
using constants::bc_periodic;

struct Box {
    std::array<int, 6> faces;
    bool damping;
};

void start(const Box& box, const std::array<int, 3>& procs)
{
    quor3d_test::StateOptions o;
    // Sixteen cells along every axis: eight processes fit along any one.
    o.cells = {16, 16, 16};
    o.procs = procs;
    o.domain = {-8.0, 8.0, -8.0, 8.0, -30.0, 0.0};
    o.faces = box.faces;
    quor3d_test::make_state(o);
    sd::visc1 = 0.1;
    sd::visc2 = 0.5;
    sd::dt_multiplier = 0.8;
    sd::farfield = true;
    sd::damping = box.damping;
    start_fields::equilibrium();
    // What a restart from a field-free snapshot makes of it.
    start_fields::twisted_tube();
    boundary::boundary_conditions();
    quor3d::apply_density_floor();
}

}  // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    const std::array<int, 6> all_open{bc_open, bc_open, bc_open, bc_open, bc_open, bc_open};
    const std::array<int, 6> open_y{bc_periodic, bc_periodic, bc_open, bc_open, bc_other, bc_other};
    const Box boxes[] = {{all_open, false}, {all_open, true}, {open_y, false}};
    for (const auto& layout : quor3d_test::process_layouts()) {
        std::vector<double> all;
        for (const Box& box : boxes) {
            start(box, layout.procs);
            // Grids differed from the second step on.
            for (int pass = 0; pass < 3; ++pass) {
                quor3d_test::run_steps(2);
                const std::vector<double> s = quor3d_test::gathered_state();
                all.insert(all.end(), s.begin(), s.end());
            }
        }
        if (rank != 0) continue;
        quor3d_test::write_probe("farfield", layout, all);
    }
    MPI_Finalize();
    return 0;
}
