// The plug-in under test, loaded once per test program through the stand-in
// host, and small helpers shared by the tests.
#pragma once

#include <string>
#include <vector>

#include <vtkDataArray.h>
#include <vtkRectilinearGrid.h>
#include <vtkSmartPointer.h>

#include "snapshot_files.hpp"
#include "standin_host.hpp"

inline standin::Plugin &plugin()
{
    static standin::Plugin loaded(QUORV2_PLUGIN);
    return loaded;
}

// A database over one file.
inline standin::Database openOne(const std::string &file)
{
    return plugin().open({file}, 1);
}

inline vtkRectilinearGrid *asGrid(const vtkSmartPointer<vtkDataSet> &mesh)
{
    return vtkRectilinearGrid::SafeDownCast(mesh);
}

// The names that the reader serves, in the order it registers them.
inline const std::vector<std::string> &storedNames()
{
    static const std::vector<std::string> names = {
        "Fluid/Density",      "Fluid/Energy",       "Velocity/V_x",
        "Velocity/V_y",       "Velocity/V_z",       "Magnetic_Field/B_x",
        "Magnetic_Field/B_y", "Magnetic_Field/B_z"};
    return names;
}

inline const std::vector<std::string> &currentNames()
{
    static const std::vector<std::string> names = {"Current/J_x", "Current/J_y", "Current/J_z"};
    return names;
}
