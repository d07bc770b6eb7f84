/*
 * Puts the solver's shared data into a known state for one test case, so several cases can run in
 * one process. Old MPI handles are released, the shared data is reset, and the options are copied
 * in before the set-up calls build the process grid and the mesh. Each call replaces the previous
 * state.
 */
#include "state_support.hpp"

#include <mpi.h>

#include "boundary.hpp"
#include "procgrid.hpp"
#include "setup.hpp"
#include "shared_data.hpp"

namespace quor3d_test {

int world_size()
{
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

void make_state(const StateOptions& o)
{
    // The MPI objects of the previous case are freed; everything else starts
    // from the fresh state, so no case sees another case's settings.
    if (sd::comm != MPI_COMM_NULL) MPI_Comm_free(&sd::comm);
    if (sd::subtype != MPI_DATATYPE_NULL) MPI_Type_free(&sd::subtype);
    if (sd::obstype != MPI_DATATYPE_NULL) MPI_Type_free(&sd::obstype);
    sd::reset();
    // Asked for again after the reset, before any set-up call runs.
    MPI_Comm_size(MPI_COMM_WORLD, &sd::nproc);
    MPI_Comm_rank(MPI_COMM_WORLD, &sd::rank);
    setup::minimal_init();
    sd::nx_global = o.cells[0];
    sd::ny_global = o.cells[1];
    sd::nz_global = o.cells[2];
    sd::nprocx = o.procs[0];
    sd::nprocy = o.procs[1];
    sd::nprocz = o.procs[2];
    sd::x_start = o.domain[0];
    sd::x_end = o.domain[1];
    sd::y_start = o.domain[2];
    sd::y_end = o.domain[3];
    sd::z_start = o.domain[4];
    sd::z_end = o.domain[5];
    sd::x_stretch = o.stretch[0];
    sd::y_stretch = o.stretch[1];
    sd::z_stretch = o.stretch[2];
    sd::xbc_left = o.faces[0];
    sd::xbc_right = o.faces[1];
    sd::ybc_down = o.faces[2];
    sd::ybc_up = o.faces[3];
    sd::zbc_front = o.faces[4];
    sd::zbc_back = o.faces[5];
    sd::gamma = o.gamma;
    // These calls come last, once every option is in place; the process grid is made before the
    // mesh.
    boundary::set_boundary_conditions();
    procgrid::mpi_initialise();
    setup::after_control();
    setup::grid();
}

}  // namespace quor3d_test
