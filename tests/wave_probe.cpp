// Runs a few steps of oblique waves and of the resistive decay on the
// warped grid, on every process layout of this job, and writes each
// layout's gathered state to wave-<x>x<y>x<z>.bin in the current folder
// (process 0), for comparison across process counts.
#include <mpi.h>

#include <array>
#include <utility>
#include <vector>

#include "layouts.hpp"
#include "shared_data.hpp"
#include "wave_support.hpp"

using quor3d_test::Mode;

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    for (const auto& layout : quor3d_test::process_layouts()) {
        std::vector<double> all;
        const auto keep = [&] {
            const std::vector<double> s = quor3d_test::gathered_state();
            all.insert(all.end(), s.begin(), s.end());
        };
        // Sixteen cells along every axis: eight processes fit along any one.
        quor3d_test::WaveSetup w;
        w.n = w.across = 16;
        w.procs = layout.procs;
        w.warped = true;
        w.amplitude = 0.05;  // large enough for every rounding to show
        for (const auto& [mode, plane] : {std::pair{Mode::fast, std::array<int, 2>{0, 1}}, {Mode::alfven, {1, 2}}}) {
            w.mode = mode;
            w.plane = plane;
            quor3d_test::make_wave(w);
            quor3d_test::run_steps(5);
            keep();
        }
        w.plane = {0, 2};
        quor3d_test::make_force_free_field(w, 0.06);
        quor3d_test::run_steps(3);
        keep();
        all.push_back(static_cast<double>(sd::peak_substeps));
        if (rank != 0) continue;
        quor3d_test::write_probe("wave", layout, all);
    }
    MPI_Finalize();
    return 0;
}
