// Runs the mixed remap scenario on every process layout of this job and
// writes each layout's gathered fields to remap-<x>x<y>x<z>.bin in the
// current folder (process 0), for comparison across process counts.
#include <mpi.h>

#include "layouts.hpp"
#include "remap_support.hpp"

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    for (const auto& layout : quor3d_test::process_layouts()) {
        const auto fields = quor3d_test::mixed_scenario(layout.procs, 12);
        if (rank != 0) continue;
        quor3d_test::write_probe("remap", layout, fields);
    }
    MPI_Finalize();
    return 0;
}
