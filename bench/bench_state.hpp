// The box every whole-physics benchmark starts from: a grid of cells on the
// processes of the job, the example deck's viscosity, time-step multiplier
// and gamma, periodic sides and closed walls at the bottom and the top. The
// caller then fills the fields.
#pragma once

#include <mpi.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "boundary.hpp"
#include "constants.hpp"
#include "procgrid.hpp"
#include "quor3d.hpp"
#include "run_files.hpp"
#include "setup.hpp"
#include "shared_data.hpp"
#include "start_fields.hpp"

namespace quor3d_bench {

struct Domain {
    double x_start, x_end, y_start, y_end, z_start, z_end;
};
inline constexpr Domain example_domain{-20.0, 20.0, -20.0, 20.0, -30.0, 30.0};

inline void make_box(const std::array<int, 3>& cells, const Domain& d = example_domain)
{
    MPI_Comm_size(MPI_COMM_WORLD, &sd::nproc);
    MPI_Comm_rank(MPI_COMM_WORLD, &sd::rank);
    setup::minimal_init();
    sd::nx_global = cells[0];
    sd::ny_global = cells[1];
    sd::nz_global = cells[2];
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

inline void make_box(int n, const Domain& d = example_domain) { make_box({n, n, n}, d); }

// The domain of a block of other proportions: an axis of 64 cells or more
// spans the example's extent; along a shorter one the domain shrinks about
// the example's centre to cells no wider than those of the 64^3 grid nor
// than the narrowest cells of the longer axes, so that a thin block holds
// cells about as wide as they are tall and steps as the cube does (cells
// many times wider one way than another start a grid-scale mode of the
// viscous stress).
inline Domain shaped_domain(const std::array<int, 3>& cells)
{
    const Domain& e = example_domain;
    const std::array<double, 3> start{e.x_start, e.y_start, e.z_start}, end{e.x_end, e.y_end, e.z_end};
    double narrowest_long = std::numeric_limits<double>::infinity();
    for (int d = 0; d < 3; ++d)
        if (cells[d] >= 64) narrowest_long = std::min(narrowest_long, (end[d] - start[d]) / cells[d]);
    std::array<double, 3> from{}, to{};
    for (int d = 0; d < 3; ++d) {
        const double width = cells[d] >= 64 ? (end[d] - start[d]) / cells[d]
                                            : std::min((end[d] - start[d]) / 64.0, narrowest_long);
        const double centre = 0.5 * (start[d] + end[d]), half = 0.5 * width * cells[d];
        from[d] = centre - half;
        to[d] = centre + half;
    }
    return {from[0], to[0], from[1], to[1], from[2], to[2]};
}

// A folder of the benchmark's own for the run log and the energy history,
// which the steps write through files opened at start-up. The folder is
// removed as soon as they are open: the open files stay writable, and a
// stop of the program (a start-up that cannot go on, a step that fails,
// a kill) then leaves nothing behind; its message is on the console.
inline void open_run_folder()
{
    std::array<char, 4096> name{};
    if (sd::rank == 0) {
        const char* tmp = std::getenv("TMPDIR");
        const std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quor3d-bench-XXXXXX";
        if (pattern.size() < name.size()) std::copy(pattern.begin(), pattern.end(), name.begin());
        if (pattern.size() >= name.size() || ::mkdtemp(name.data()) == nullptr) {
            std::fprintf(stderr, "Could not make a folder for the benchmark's run log under %s\n", pattern.c_str());
            MPI_Abort(MPI_COMM_WORLD, 1);
        }
    }
    MPI_Bcast(name.data(), static_cast<int>(name.size()), MPI_CHAR, 0, MPI_COMM_WORLD);
    sd::data_dir = name.data();
    run_files::open_files();
    if (sd::rank == 0) {
        std::error_code ignored;
        std::filesystem::remove_all(sd::data_dir, ignored);
    }
}

inline void close_run_folder() { run_files::close_files(); }

// The start of a whole-step benchmark, after MPI_Init, from its first two
// arguments: the grid, as cells per axis of a cube ("64", the default) or
// as "NXxNYxNZ", and the timed steps (default 20). A cube holds the example
// deck's atmosphere with the flux tube; a grid given by its three counts
// holds the plain atmosphere of the example deck in `shaped_domain`.
struct WholeSteps {
    std::array<int, 3> cells;
    int steps;
    std::string label;  // "64^3" or "512 x 4 x 512"
    double count() const { return static_cast<double>(cells[0]) * cells[1] * cells[2]; }
};

inline std::optional<std::array<int, 3>> parse_grid(const char* text)
{
    std::array<int, 3> c{};
    char x1 = 0, x2 = 0, rest = 0;
    const int fields = std::sscanf(text, "%d%c%d%c%d%c", &c[0], &x1, &c[1], &x2, &c[2], &rest);
    if (fields == 1 && c[0] > 0) return std::array<int, 3>{c[0], c[0], c[0]};
    if (fields == 5 && x1 == 'x' && x2 == 'x' && c[0] > 0 && c[1] > 0 && c[2] > 0) return c;
    return std::nullopt;
}

inline WholeSteps start_whole_steps(int argc, char** argv)
{
    quor3d::set_flush_to_zero();
    const char* grid = argc > 1 ? argv[1] : "64";
    const auto cells = parse_grid(grid);
    if (!cells) {
        std::fprintf(stderr, "grid \"%s\": give cells per axis (64) or NXxNYxNZ (512x4x512)\n", grid);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    const bool cube = std::strchr(grid, 'x') == nullptr;
    WholeSteps w{*cells, argc > 2 ? std::atoi(argv[2]) : 20,
                 cube ? std::to_string((*cells)[0]) + "^3"
                      : std::to_string((*cells)[0]) + " x " + std::to_string((*cells)[1]) + " x " +
                            std::to_string((*cells)[2])};
    MPI_Comm_rank(MPI_COMM_WORLD, &sd::rank);
    make_box(w.cells, cube ? example_domain : shaped_domain(w.cells));
    open_run_folder();
    start_fields::equilibrium();
    if (cube) start_fields::twisted_tube();
    boundary::boundary_conditions();
    quor3d::apply_density_floor();
    return w;
}

}  // namespace quor3d_bench
