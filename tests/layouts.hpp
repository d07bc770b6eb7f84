// Process grids every parallel grid and boundary test runs through: the
// world's processes split along x only, y only, z only and, when that is
// different, along all three axes as MPI balances them.
#pragma once

#include <mpi.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "procgrid.hpp"

namespace quor3d_test {

struct Layout {
    std::string name;
    std::array<int, 3> procs;  // x, y, z
};

inline std::vector<Layout> process_layouts()
{
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    std::vector<Layout> layouts{{"x only", {size, 1, 1}}, {"y only", {1, size, 1}}, {"z only", {1, 1, size}}};
    bool reverted = false;
    const auto zyx = procgrid::choose_process_counts(size, {0, 0, 0}, reverted);
    const std::array<int, 3> balanced{zyx[2], zyx[1], zyx[0]};
    bool split_once = false;
    for (const auto& l : layouts) split_once = split_once || l.procs == balanced;
    if (!split_once) layouts.push_back({"all axes", balanced});
    if (size == 1) layouts.resize(1);
    return layouts;
}

inline std::string describe(const Layout& l)
{
    return l.name + " (" + std::to_string(l.procs[0]) + "x" + std::to_string(l.procs[1]) + "x" +
           std::to_string(l.procs[2]) + ")";
}

// A probe's result for one layout, as <prefix>-<x>x<y>x<z>.bin in the current
// folder, for the test that compares the layouts' files byte for byte.
inline void write_probe(const std::string& prefix, const Layout& l, const std::vector<double>& values)
{
    const std::string name = prefix + "-" + std::to_string(l.procs[0]) + "x" + std::to_string(l.procs[1]) + "x" +
                             std::to_string(l.procs[2]) + ".bin";
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
}

}  // namespace quor3d_test
