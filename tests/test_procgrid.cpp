#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <limits>

#include "constants.hpp"
#include "haloswap.hpp"
#include "movestep.hpp"
#include "procgrid.hpp"
#include "quor3d.hpp"
#include "shared_data.hpp"
#include "state_support.hpp"
#include "sweep.hpp"

using constants::bc_open;
using constants::bc_other;
using constants::bc_periodic;

TEST(ProcessCounts, BalancedFactorisationAndOverride)
{
    struct Case {
        int processes;
        std::array<int, 3> requested;  // z, y, x
        std::array<int, 3> expected;
        bool reverted;
    };
    // Zero leaves a count to the program. In the last row y is fixed at 2, so the other 8 / 2 = 4
    // processes are split into 2 along z and 2 along x.
    const Case cases[] = {
        {1, {0, 0, 0}, {1, 1, 1}, false},
        {12, {0, 0, 0}, {3, 2, 2}, false},    // z gets the largest count
        {16, {4, 4, 4}, {4, 2, 2}, true},     // 64 > 16: fully automatic
        {10, {5, 0, 0}, {5, 2, 1}, false},    // z kept, the rest filled
        {8, {0, 2, 0}, {2, 2, 2}, false},
    };
    for (const auto& c : cases) {
        bool reverted = false;
        auto counts = procgrid::choose_process_counts(c.processes, c.requested, reverted);
        EXPECT_EQ(counts, c.expected) << c.processes << " processes";
        EXPECT_EQ(reverted, c.reverted) << c.processes << " processes";
    }
}

// Counts that MPI's factorisation would reject are ours to report; counts
// that the override replaces are never wrong.
TEST(ProcessCounts, CountsMPIWouldRejectAreReported)
{
    struct Case {
        int processes;
        std::array<int, 3> requested;  // z, y, x
        const char* problem;           // a part of the message, or null
    };
    // Requests are ordered z, y, x but the messages name x first, so {3, 0, 0} appears as 0, 0, 3.
    // A fixed count has to divide the processes (6 / 4 leaves a rest), and three fixed counts have
    // to use them all: 2 * 1 * 1 = 2 is refused for 4.
    const Case cases[] = {
        {4, {0, 0, 0}, nullptr},
        {4, {0, 0, -1}, "nprocx = -1 is negative"},
        {4, {0, -2, 0}, "nprocy = -2 is negative"},
        {4, {3, 0, 0}, "nprocx, nprocy, nprocz = 0, 0, 3 do not divide the 4 processes"},
        {6, {4, 0, 0}, "do not divide the 6 processes"},
        {4, {2, 1, 1}, "use 2 of the 4 processes"},
        {4, {2, 2, 1}, nullptr},
        {4, {2, 0, 0}, nullptr},
        {12, {3, 0, 2}, nullptr},
        {4, {8, 0, -1}, nullptr},  // product 8 > 4: automatic, the negative count goes too
    };
    for (const auto& c : cases) {
        const auto problem = procgrid::process_count_problem(c.processes, c.requested);
        const std::string where = std::to_string(c.processes) + " processes, z y x = " +
                                  std::to_string(c.requested[0]) + " " + std::to_string(c.requested[1]) + " " +
                                  std::to_string(c.requested[2]);
        if (c.problem == nullptr) {
            EXPECT_FALSE(problem) << where << ": " << problem.value_or("");
            // What passes must be accepted by MPI itself.
            bool reverted = false;
            const auto counts = procgrid::choose_process_counts(c.processes, c.requested, reverted);
            EXPECT_EQ(counts[0] * counts[1] * counts[2], c.processes) << where;
        } else {
            ASSERT_TRUE(problem) << where;
            EXPECT_NE(problem->find(c.problem), std::string::npos) << where << ": " << *problem;
        }
    }
}

// The checks that run before any array is allocated.
TEST(GridSize, CountsAndMemoryAreCheckedBeforeAllocating)
{
    struct Case {
        std::array<int, 3> global, local;
        double memory;
        const char* problem;
    };
    const double plenty = 1e15;
    const Case cases[] = {
        {{16, 16, 32}, {16, 16, 32}, plenty, nullptr},
        {{2147483644, 2, 2}, {1073741822, 2, 2}, plenty, "A block of 1073741822 x 2 x 2 cells"},
        {{2147483645, 2, 2}, {2147483645, 2, 2}, plenty, "nx = 2147483645 is too large: at most 2147483644"},
        {{4, 4, 2147483647}, {2, 2, 2147483647}, plenty, "nz = 2147483647 is too large"},
        {{100000, 100000, 100000}, {100000, 100000, 100000}, plenty, "A block of 100000 x 100000 x 100000"},
        {{1000, 1000, 1000}, {1000, 1000, 1000}, plenty, nullptr},
        {{1000, 1000, 1000}, {1000, 1000, 1000}, 1e11, "bytes on each process, more than the"},
        {{64, 64, 64}, {32, 32, 64}, 1e6, "The arrays of 32 x 32 x 64 cells per process need"},
        // A long block needs about 33 GB, not a square of its longest side.
        {{100000, 32, 32}, {100000, 32, 32}, 1e11, nullptr},
    };
    for (const auto& c : cases) {
        sd::nx_global = c.global[0];
        sd::ny_global = c.global[1];
        sd::nz_global = c.global[2];
        sd::nx = c.local[0];
        sd::ny = c.local[1];
        sd::nz = c.local[2];
        const auto problem = procgrid::grid_size_problem(c.memory);
        const std::string where = std::to_string(c.global[0]) + " x " + std::to_string(c.global[1]) + " x " +
                                  std::to_string(c.global[2]);
        if (c.problem == nullptr) {
            EXPECT_FALSE(problem) << where << ": " << problem.value_or("");
        } else {
            ASSERT_TRUE(problem) << where;
            EXPECT_NE(problem->find(c.problem), std::string::npos) << where << ": " << *problem;
        }
    }
    // Memory that holds the shared arrays but not the work arrays of the
    // step and the remap is refused, and their sum is enough.
    sd::nx_global = sd::ny_global = 16;
    sd::nz_global = 32;
    sd::nx = sd::ny = 16;
    sd::nz = 32;
    const double shared = procgrid::shared_array_bytes(), all = shared + procgrid::work_array_bytes();
    const auto short_of_work = procgrid::grid_size_problem(0.5 * (shared + all));
    ASSERT_TRUE(short_of_work);
    EXPECT_NE(short_of_work->find("cells per process need"), std::string::npos) << *short_of_work;
    EXPECT_FALSE(procgrid::grid_size_problem(all));

    // 21 three-dimensional arrays of (n+4)^3 or (n+5)^3 elements dominate.
    sd::nx_global = sd::ny_global = sd::nz_global = sd::nx = sd::ny = sd::nz = 1000;
    EXPECT_GT(procgrid::shared_array_bytes(), 21 * 8 * 1004.0 * 1004.0 * 1004.0);
    EXPECT_LT(procgrid::shared_array_bytes(), 21 * 8 * 1005.0 * 1005.0 * 1005.0);
}

// The memory check counts the work sets and the exchange's buffers that
// start-up makes, byte for byte, for blocks of every proportion, with walls
// or periodic sides, split along x or not, with and without rke.
TEST(GridSize, TheMemoryCheckCountsTheWorkBuffersStartUpMakes)
{
    const int p = quor3d_test::world_size();
    struct Case {
        std::array<int, 3> cells;
        int face_kind;
        bool split;
    };
    const Case cases[] = {
        {{16, 16, 16}, bc_periodic, false}, {{16, 16, 16}, bc_other, true},  {{64, 4, 4}, bc_periodic, true},
        {{4, 4, 64}, bc_periodic, false},   {{40, 40, 4}, bc_other, false},  {{40, 4, 40}, bc_periodic, true},
    };
    for (const Case& c : cases)
        for (const bool rke : {false, true}) {
            quor3d_test::StateOptions o;
            o.cells = {c.cells[0] * p, c.cells[1], c.cells[2]};
            o.procs = c.split ? std::array<int, 3>{p, 1, 1} : std::array<int, 3>{0, 0, 0};
            o.faces.fill(c.face_kind);
            quor3d_test::make_state(o);
            sd::rke = rke;
            sweep::Work& w = sweep::work();
            double made = 0.0;
            for (const pieces::Window* x : {&w.dm, &w.rho1, &w.cv1, &w.cv2, &w.width1, &w.rho_v, &w.rho_v1, &w.ke})
                made += static_cast<double>(x->bytes());
            for (const pieces::Window& x : w.flux) made += static_cast<double>(x.bytes());
            for (int side = 0; side < 2; ++side)
                made += sizeof(double) * static_cast<double>(w.send[side].size() + w.recv[side].size());
            made += static_cast<double>(haloswap::buffer_bytes());
            const std::array<int, 3> block{sd::nx, sd::ny, sd::nz};
            const double counted = procgrid::work_array_bytes() - movestep::work_bytes(block);
            EXPECT_EQ(counted, made) << sd::nx << " x " << sd::ny << " x " << sd::nz << " cells per process, face kind "
                                     << c.face_kind << ", " << sd::nprocx << " x " << sd::nprocy << " x "
                                     << sd::nprocz << " processes, rke " << rke;
        }
}

// What the memory check counts of the shared arrays is what the set-up
// leaves: every array of the table allocated with the table's bounds, none
// made again elsewhere with other ones, on stretched and uniform grids.
TEST(GridSize, EverySharedArrayHasTheBoundsTheMemoryCheckCounts)
{
    for (const bool stretched : {false, true}) {
        quor3d_test::StateOptions o;
        o.cells = {6 * quor3d_test::world_size(), 5, 7};
        o.procs = {quor3d_test::world_size(), 1, 1};
        o.stretch = {stretched, false, stretched};
        quor3d_test::make_state(o);
        int arrays = 0;
        sd::each_array([&](const auto& a, const char* name, const auto& lower, const auto& upper) {
            ++arrays;
            ASSERT_TRUE(a.allocated()) << name;
            for (std::size_t d = 0; d < lower.size(); ++d) {
                EXPECT_EQ(a.lower(static_cast<int>(d)), lower[d]) << name << " axis " << d;
                EXPECT_EQ(a.upper(static_cast<int>(d)), upper[d]) << name << " axis " << d;
            }
        });
        EXPECT_GT(arrays, 0);
    }
}

TEST(ProcessGrid, NeighboursOffsetsAndPeriodicityFromThreeFaces)
{
    int size = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    // x periodic through xbc_left alone, y closed although ybc_down says
    // periodic (ybc_up decides), z periodic through zbc_front.
    quor3d_test::StateOptions o;
    o.cells = {4 * size, 4, 4};
    o.procs = {size, 1, 1};
    o.faces = {bc_periodic, bc_open, bc_periodic, bc_other, bc_periodic, bc_other};
    quor3d_test::make_state(o);
    EXPECT_EQ(sd::nx, 4);
    EXPECT_EQ(sd::nprocx, size);
    const int c = sd::coordinates[2];
    EXPECT_NE(sd::left, MPI_PROC_NULL);
    EXPECT_NE(sd::right, MPI_PROC_NULL);
    EXPECT_EQ(sd::down, MPI_PROC_NULL);
    EXPECT_EQ(sd::up, MPI_PROC_NULL);
    EXPECT_EQ(sd::front, sd::rank);  // one process along a periodic z: its own neighbour
    EXPECT_EQ(sd::back, sd::rank);
    EXPECT_EQ(sd::initialdisp, 48 + 8 * (4 * size + 4 + 4));

    // Global node offset of the block along x: the left neighbour's last
    // node is this process's node 0.
    int left_coords[3];
    MPI_Cart_coords(sd::comm, sd::left, 3, left_coords);
    // Adding size keeps the left side of % from going negative: at c = 0 the neighbour is size -
    // 1, through the periodic boundary.
    EXPECT_EQ(left_coords[2], (c + size - 1) % size);
}

TEST(ProcessGrid, InitialdispAndArrayBoundsForSmallestBlock)
{
    quor3d_test::StateOptions o;
    int size = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    o.cells = {2 * size, 2, 2};
    o.procs = {size, 1, 1};
    quor3d_test::make_state(o);
    // With 2 cells, rho runs from -1 to 4, two ghosts on each side. The node velocity vx, and bx
    // and by along their own axis, start one index lower, at -2, as they also have a value on the
    // lower side of cell -1.
    EXPECT_EQ(sd::rho.lower(0), -1);
    EXPECT_EQ(sd::rho.upper(0), 4);
    EXPECT_EQ(sd::vx.lower(0), -2);
    EXPECT_EQ(sd::bx.lower(0), -2);
    EXPECT_EQ(sd::bx.lower(1), -1);
    EXPECT_EQ(sd::by.lower(0), -1);
    EXPECT_EQ(sd::by.lower(1), -2);
    EXPECT_EQ(sd::parallel_current.lower(0), 0);
    EXPECT_EQ(sd::parallel_current.upper(0), 2);
    EXPECT_EQ(sd::dv_up.lower(0), -2);
    EXPECT_EQ(sd::dv_up.upper(0), 4);
    EXPECT_EQ(sd::xb.lower(0), -2);
    EXPECT_EQ(sd::xc.lower(0), -1);
    EXPECT_EQ(sd::t_ref.upper(0), sd::nz_global + 2);
}

TEST(RunTimeLine, FixedLayout)
{
    // 3725.9 s is 3600 + 2 * 60 + 5.9, and the fraction is cut, not rounded. Hours have four
    // places, so the five digits of 12345 turn into stars and the line keeps its length.
    EXPECT_EQ(procgrid::runtime_line(3725.9, 16), "runtime =    1h  2m  5s on   16 process elements.");
    EXPECT_EQ(procgrid::runtime_line(59.0, 1), "runtime =    0h  0m 59s on    1 process elements.");
    EXPECT_EQ(procgrid::runtime_line(3600.0 * 12345, 1), "runtime = ****h  0m  0s on    1 process elements.");
}

TEST(DensityFloor, RaisesEveryElementBelowItGhostsIncludedAndKeepsNaN)
{
    quor3d_test::make_state();
    EXPECT_EQ(constants::density_floor, 9.999999717180685e-10);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    sd::rho.fill(1.0);
    sd::rho(-1, -1, -1) = -5.0;
    sd::rho(sd::nx + 2, 3, 3) = 1.0e-12;
    sd::rho(2, 2, 2) = nan;
    sd::rho(3, 3, 3) = constants::density_floor;
    sd::rho(4, 4, 4) = 1.0e-9;  // above the single-precision floor
    quor3d::apply_density_floor();
    EXPECT_EQ(sd::rho(-1, -1, -1), constants::density_floor);
    EXPECT_EQ(sd::rho(sd::nx + 2, 3, 3), constants::density_floor);
    EXPECT_TRUE(std::isnan(sd::rho(2, 2, 2)));
    EXPECT_EQ(sd::rho(3, 3, 3), constants::density_floor);
    EXPECT_EQ(sd::rho(4, 4, 4), 1.0e-9);
    EXPECT_EQ(sd::rho(1, 1, 1), 1.0);
}
