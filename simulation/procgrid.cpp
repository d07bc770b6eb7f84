#include "procgrid.hpp"

#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "constants.hpp"
#include "setup.hpp"
#include "shared_data.hpp"
#include "strings.hpp"

namespace procgrid {
namespace {

double start_time = 0.0;
double end_time = 0.0;

void flush_all()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

// Fortran-style right-aligned integer field: too wide a number fills the
// field with asterisks.
std::string int_field(long value, int width)
{
    std::string text = std::to_string(value);
    if (static_cast<int>(text.size()) > width) return std::string(width, '*');
    return std::string(width - text.size(), ' ') + text;
}

}  // namespace

void abort_job()
{
    flush_all();
    MPI_Abort(MPI_COMM_WORLD, failure_status);
    std::_Exit(failure_status);  // not reached: MPI_Abort does not return
}

void stop_process()
{
    flush_all();
    std::_Exit(failure_status);
}

void mpi_minimal_init()
{
    sd::errcode = MPI_Init(nullptr, nullptr);
    MPI_Comm_size(MPI_COMM_WORLD, &sd::nproc);
    MPI_Comm_rank(MPI_COMM_WORLD, &sd::rank);
    sd::deckfile = false;
    if (sd::rank == 0) {
        std::ifstream deck("./input.deck");
        sd::deckfile = deck.is_open();
    }
}

std::array<int, 3> choose_process_counts(int processes, std::array<int, 3> requested, bool& reverted)
{
    long product = 1;
    for (int d : requested) product *= (d < 1 ? 1 : d);
    reverted = product > processes;
    if (reverted) requested = {0, 0, 0};
    sd::errcode = MPI_Dims_create(processes, 3, requested.data());
    return requested;
}

void mpi_initialise()
{
    bool reverted = false;
    const auto dims = choose_process_counts(sd::nproc, {sd::nprocz, sd::nprocy, sd::nprocx}, reverted);
    if (reverted && sd::rank == 0) {
        strings::write_line(std::cout, "Too many processors requested in override.");
        strings::write_line(std::cout, "Reverting to automatic decomposition.");
        strings::write_line(std::cout, std::string(42, '*'));
        strings::write_line(std::cout, "");
    }
    sd::nprocz = dims[0];
    sd::nprocy = dims[1];
    sd::nprocx = dims[2];

    check_mpi_decomposition();

    int periods[3] = {sd::zbc_front == constants::bc_periodic, sd::ybc_up == constants::bc_periodic,
                      sd::xbc_left == constants::bc_periodic};
    int counts[3] = {sd::nprocz, sd::nprocy, sd::nprocx};
    sd::errcode = MPI_Cart_create(MPI_COMM_WORLD, 3, counts, periods, 1, &sd::comm);
    MPI_Comm_rank(sd::comm, &sd::rank);
    MPI_Cart_coords(sd::comm, sd::rank, 3, sd::coordinates.data());
    MPI_Cart_shift(sd::comm, 2, 1, &sd::left, &sd::right);
    MPI_Cart_shift(sd::comm, 1, 1, &sd::down, &sd::up);
    MPI_Cart_shift(sd::comm, 0, 1, &sd::front, &sd::back);

    // Snapshot view: this process's node block 0..n; neighbouring blocks
    // overlap by their shared face plane.
    const int sizes[3] = {sd::nx_global + 1, sd::ny_global + 1, sd::nz_global + 1};
    const int subsizes[3] = {sd::nx + 1, sd::ny + 1, sd::nz + 1};
    const int starts[3] = {sd::nx * sd::coordinates[2], sd::ny * sd::coordinates[1], sd::nz * sd::coordinates[0]};
    MPI_Type_create_subarray(3, sizes, subsizes, starts, MPI_ORDER_FORTRAN, sd::mpireal, &sd::subtype);
    MPI_Type_commit(&sd::subtype);

    sd::initialdisp = 48 + 8 * (static_cast<std::int64_t>(sd::nx_global) + sd::ny_global + sd::nz_global);

    const int nx = sd::nx, ny = sd::ny, nz = sd::nz;
    sd::rho.allocate("rho", {-1, -1, -1}, {nx + 2, ny + 2, nz + 2});
    sd::energy.allocate("energy", {-1, -1, -1}, {nx + 2, ny + 2, nz + 2});
    sd::vx.allocate("vx", {-2, -2, -2}, {nx + 2, ny + 2, nz + 2});
    sd::vy.allocate("vy", {-2, -2, -2}, {nx + 2, ny + 2, nz + 2});
    sd::vz.allocate("vz", {-2, -2, -2}, {nx + 2, ny + 2, nz + 2});
    sd::vx1.allocate("vx1", {-2, -2, -2}, {nx + 2, ny + 2, nz + 2});
    sd::vy1.allocate("vy1", {-2, -2, -2}, {nx + 2, ny + 2, nz + 2});
    sd::vz1.allocate("vz1", {-2, -2, -2}, {nx + 2, ny + 2, nz + 2});
    sd::bx.allocate("bx", {-2, -1, -1}, {nx + 2, ny + 2, nz + 2});
    sd::by.allocate("by", {-1, -2, -1}, {nx + 2, ny + 2, nz + 2});
    sd::bz.allocate("bz", {-1, -1, -2}, {nx + 2, ny + 2, nz + 2});
    sd::delta_ke.allocate("delta_ke", {-1, -1, -1}, {nx + 2, ny + 2, nz + 2});
    sd::p_visc.allocate("p_visc", {-1, -1, -1}, {nx + 2, ny + 2, nz + 2});
    sd::eta.allocate("eta", {-1, -1, -1}, {nx + 2, ny + 2, nz + 2});
    sd::curlb.allocate("curlb", {-1, -1, -1}, {nx + 2, ny + 2, nz + 2});
    sd::eta_perp.allocate("eta_perp", {-1, -1, -1}, {nx + 2, ny + 2, nz + 2});
    sd::parallel_current.allocate("parallel_current", {0, 0, 0}, {nx, ny, nz});
    sd::perp_current.allocate("perp_current", {0, 0, 0}, {nx, ny, nz});
    sd::xi_n.allocate("xi_n", {-1, -1, -1}, {nx + 2, ny + 2, nz + 2});
    sd::dv_left.allocate("dv_left", {-2, -2}, {ny + 2, nz + 2});
    sd::dv_right.allocate("dv_right", {-2, -2}, {ny + 2, nz + 2});
    sd::dv_up.allocate("dv_up", {-2, -2}, {nx + 2, nz + 2});
    sd::dv_down.allocate("dv_down", {-2, -2}, {nx + 2, nz + 2});
    sd::dv_back.allocate("dv_back", {-2, -2}, {nx + 2, ny + 2});
    sd::dv_front.allocate("dv_front", {-2, -2}, {nx + 2, ny + 2});
    sd::cv.allocate("cv", {-1, -1, -1}, {nx + 2, ny + 2, nz + 2});
    sd::cv1.allocate("cv1", {-1, -1, -1}, {nx + 2, ny + 2, nz + 2});
    sd::xc.allocate("xc", {-1}, {nx + 2});
    sd::xb.allocate("xb", {-2}, {nx + 2});
    sd::dxb.allocate("dxb", {-1}, {nx + 2});
    sd::dxc.allocate("dxc", {-1}, {nx + 2});
    sd::grav.allocate("grav", {-2}, {nz + 2});
    sd::yc.allocate("yc", {-1}, {ny + 2});
    sd::yb.allocate("yb", {-2}, {ny + 2});
    sd::dyb.allocate("dyb", {-1}, {ny + 2});
    sd::dyc.allocate("dyc", {-1}, {ny + 2});
    sd::zc.allocate("zc", {-1}, {nz + 2});
    sd::zb.allocate("zb", {-2}, {nz + 2});
    sd::dzb.allocate("dzb", {-1}, {nz + 2});
    sd::dzc.allocate("dzc", {-1}, {nz + 2});
    sd::rho_ref.allocate("rho_ref", {-1}, {sd::nz_global + 2});
    sd::t_ref.allocate("t_ref", {-1}, {sd::nz_global + 2});
    sd::tau_ref.allocate("tau_ref", {-1}, {sd::nz_global + 2});

    if (sd::rank == 0) start_time = MPI_Wtime();
    // Allocation zero-fills already; these three are the ones later steps
    // rely on being zero.
    sd::eta_perp.fill(0.0);
    sd::parallel_current.fill(0.0);
    sd::perp_current.fill(0.0);
}

void check_mpi_decomposition()
{
    auto fail = [](const char* message) {
        strings::write_line(std::cout, message);
        stop_process();
    };
    sd::nz = sd::nz_global / sd::nprocz;
    if (sd::nz * sd::nprocz != sd::nz_global) fail("nz * nprocz /= nz_global");
    sd::ny = sd::ny_global / sd::nprocy;
    if (sd::ny * sd::nprocy != sd::ny_global) fail("ny * nprocy /= ny_global");
    sd::nx = sd::nx_global / sd::nprocx;
    if (sd::nx * sd::nprocx != sd::nx_global) fail("nx * nprocx /= nx_global");
    if (sd::nx < 2 || sd::ny < 2 || sd::nz < 2) fail("decomposition too fine");
}

std::string runtime_line(double seconds, int processes)
{
    const long s = static_cast<long>(static_cast<int>(seconds));
    return "runtime = " + int_field(s / 3600, 4) + "h " + int_field((s / 60) % 60, 2) + "m " +
           int_field(s % 60, 2) + "s on " + int_field(processes, 4) + " process elements.";
}

void mpi_close()
{
    if (sd::rank == 0) {
        end_time = MPI_Wtime();
        setup::log_line(strings::free_format());
        setup::log_line(runtime_line(end_time - start_time, sd::nproc));
    }
    MPI_Barrier(sd::comm);

    for (auto* a : {&sd::rho, &sd::energy, &sd::vx, &sd::vy, &sd::vz, &sd::vx1, &sd::vy1, &sd::vz1, &sd::bx,
                    &sd::by, &sd::bz, &sd::delta_ke, &sd::p_visc, &sd::eta, &sd::curlb, &sd::eta_perp})
        a->deallocate();
    for (auto* a : {&sd::dv_left, &sd::dv_right, &sd::dv_up, &sd::dv_down, &sd::dv_back, &sd::dv_front})
        a->deallocate();
    sd::cv.deallocate();
    sd::cv1.deallocate();
    for (auto* a : {&sd::grav, &sd::xc, &sd::xb, &sd::dxb, &sd::dxc, &sd::yc, &sd::yb, &sd::dyb, &sd::dyc,
                    &sd::zc, &sd::zb, &sd::dzb, &sd::dzc, &sd::xb_global, &sd::yb_global, &sd::zb_global})
        a->deallocate();
    sd::parallel_current.deallocate();
    sd::perp_current.deallocate();
    sd::xi_n.deallocate();
    for (auto* a : {&sd::rho_ref, &sd::t_ref, &sd::tau_ref}) a->deallocate();
}

}  // namespace procgrid
