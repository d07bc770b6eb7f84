// Meshes, stored fields and the current density served for one snapshot.
#include <gtest/gtest.h>

#include <sstream>

#include "DebugStream.hpp"
#include "InvalidVariableException.hpp"
#include "plugin_fixture.hpp"

using testfiles::Layout;
using testfiles::TempDir;

namespace {

// Writes snapshots with known contents, opens them through the plug-in and compares what comes
// back node by node, as doubles and without a tolerance. Expected stored values come from the
// snapshot itself, rounded where the layout holds 4-byte reals, and expected currents are worked
// out separately from the same snapshot. The parameterised test covers layouts and grid shapes;
// the others fix one situation each, such as a field with a known curl, a flat grid, bad names or
// a mesh kept after its reader is gone.
struct FieldCase {
    std::array<int, 3> cells;
    Layout layout;
};

// Holds no state: each test makes its own directory and file, so the cases can run in any order.
class Fields : public ::testing::TestWithParam<FieldCase> {};

}  // namespace

// Uneven grids whose axes all differ, so that a swapped axis or stride shows.
TEST_P(Fields, StoredFieldsAndCurrentOnUnevenGrids)
{
    const FieldCase c = GetParam();
    TempDir dir;
    const auto s = testfiles::randomSnapshot(c.cells, 11);
    const std::string name = dir.file("0003.qqqd");
    testfiles::write(name, s, c.layout);
    standin::Database db = openOne(name);

    // The index ties a name to its block in the file, so the order of storedNames() matters: 0 is
    // the density, 1 the energy, 2 to 4 the velocity and 5 to 7 the magnetic field.
    for (int k = 0; k < 8; ++k) {
        auto v = db.var(storedNames()[k]);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(testfiles::values(v), testfiles::rounded(s.blocks[k], c.layout))
            << storedNames()[k];
    }
    for (int comp = 0; comp < 3; ++comp) {
        auto j = db.var(currentNames()[comp]);
        ASSERT_NE(j, nullptr);
        std::vector<double> expected;
        // The expected current is computed in the file's own precision. Differences taken in
        // double and rounded afterwards could differ in the last bit from differences taken in
        // float, and the comparison below is exact.
        if (c.layout == Layout::Precision8) {
            expected = testfiles::expectedCurrent<double>(s, comp);
        } else {
            const auto f = testfiles::expectedCurrent<float>(s, comp);
            expected.assign(f.begin(), f.end());
        }
        EXPECT_EQ(testfiles::values(j), expected) << currentNames()[comp];
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, Fields,
                         ::testing::Values(FieldCase{{3, 4, 5}, Layout::Precision8},
                                           FieldCase{{5, 2, 3}, Layout::Precision8},
                                           FieldCase{{4, 3, 6}, Layout::Precision4},
                                           FieldCase{{2, 5, 3}, Layout::Older}),
                         [](const auto &info) {
                             const FieldCase &c = info.param;
                             const char *p = c.layout == Layout::Precision8   ? "p8"
                                             : c.layout == Layout::Precision4 ? "p4"
                                                                              : "older";
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs each name to be unique; the first case becomes "3x4x5_p8".
                             return std::to_string(c.cells[0]) + "x" + std::to_string(c.cells[1]) +
                                    "x" + std::to_string(c.cells[2]) + "_" + p;
                         });

// bz = y on a uniform unit grid: dBz/dy = 1 everywhere in range, halved where
// the averaging neighbour lies on the upper x face, 0 on the upper faces.
TEST(Current, KnownFieldOnUnitGrid)
{
    TempDir dir;
    testfiles::Snapshot s;
    s.cells = {4, 3, 3};
    for (int a = 0; a < 3; ++a)
        for (int i = 0; i <= s.cells[a]; ++i)
            s.coords[a].push_back(i);
    // Every block is filled with zeros first, so bz is the only source of current.
    s.blocks.assign(testfiles::kBlocks, std::vector<double>(s.nodes(), 0.0));
    // Node counts are one more than the cell counts: 4 x 3 x 3 cells have 5 x 4 x 4 nodes.
    const int nx1 = 5, ny1 = 4, nz1 = 4;
    for (int z = 0; z < nz1; ++z)
        for (int y = 0; y < ny1; ++y)
            for (int x = 0; x < nx1; ++x)
                s.blocks[7][s.index(x, y, z)] = y;
    const std::string name = dir.file("0000.qqqd");
    testfiles::write(name, s, Layout::Precision8);
    standin::Database db = openOne(name);

    const auto jx = testfiles::values(db.var("Current/J_x"));
    for (int z = 0; z < nz1; ++z)
        for (int y = 0; y < ny1; ++y)
            for (int x = 0; x < nx1; ++x) {
                const bool inRange = x < nx1 - 1 && y < ny1 - 1 && z < nz1 - 1;
                // With five nodes along x, the last node in range is x = 3. Its neighbour at x = 4
                // lies on the upper face and adds 0, so the average is (1 + 0) / 2 = 0.5; at x = 2
                // both terms are 1.
                const double expected = !inRange ? 0.0 : x == nx1 - 2 ? 0.5 : 1.0;
                EXPECT_EQ(jx[s.index(x, y, z)], expected) << x << " " << y << " " << z;
            }
    // J_y takes the change of bz along x, which is zero because bz varies only with y, and J_z
    // uses only bx and by, which are zero.
    for (const char *other : {"Current/J_y", "Current/J_z"})
        EXPECT_EQ(testfiles::values(db.var(other)), std::vector<double>(s.nodes(), 0.0));
}

TEST(Current, OneNodeAlongAnAxisGivesZeros)
{
    TempDir dir;
    // No cells along z still leaves one layer of nodes, 3 x 4 x 1 = 12 in all. No node has an
    // upper neighbour in z, so none is in range for the current.
    const auto s = testfiles::randomSnapshot({2, 3, 0});
    const std::string name = dir.file("0001.qqqd");
    testfiles::write(name, s, Layout::Precision8);
    standin::Database db = openOne(name);
    int dims[3];
    // The temporary that holds the mesh lives until the end of this statement, long enough for the
    // dimensions to be copied out.
    asGrid(db.mesh())->GetDimensions(dims);
    EXPECT_EQ(dims[2], 1);
    for (const std::string &j : currentNames())
        EXPECT_EQ(testfiles::values(db.var(j)), std::vector<double>(s.nodes(), 0.0)) << j;
    // Stored fields need no neighbours, so the flat grid still serves them in full.
    EXPECT_EQ(testfiles::values(db.var("Fluid/Energy")), s.blocks[1]);
}

TEST(Variables, UnknownNamesThrowInvalidVariableException)
{
    TempDir dir;
    const std::string name = dir.file("0001.qqqd");
    testfiles::write(name, testfiles::randomSnapshot({2, 2, 2}), Layout::Precision8);
    standin::Database db = openOne(name);

    // Near misses: wrong case, a trailing space, a group without its component, and the mesh name.
    // "Fluid/Pressure" is listed in the metadata, but as an expression, so the reader itself does
    // not know it.
    for (const char *bad : {"fluid/density", "Fluid/Density ", "Velocity", "Fluid/Pressure",
                            "Current/J_w", "Mesh", ""}) {
        std::ostringstream log;
        // Attaching a buffer also clears the stream's error state, which is what switches the
        // debug output on.
        debug1_real.rdbuf(log.rdbuf());
        try {
            db.var(bad);
            ADD_FAILURE() << "no exception for \"" << bad << "\"";
        } catch (const InvalidVariableException &e) {
            EXPECT_EQ(e.GetVarName(), bad);
            EXPECT_EQ(e.GetExceptionType(), "InvalidVariableException");
            EXPECT_EQ(e.GetLine(), 367);
            EXPECT_EQ(e.GetFilename(), "avtQuorV2FileFormat.cpp");
            // The quotation marks in the message make a trailing space visible.
            EXPECT_NE(e.Message().find(std::string("\"") + bad + "\""), std::string::npos);
            // It logged itself before it was thrown.
            EXPECT_NE(log.str().find("InvalidVariableException"), std::string::npos);
        }
        // Detach before log goes out of scope at the end of this round, or the stream would keep a
        // pointer to a destroyed buffer.
        debug1_real.rdbuf(nullptr);
    }
    // The reader goes on serving after a bad name.
    EXPECT_NE(db.var("Fluid/Density"), nullptr);
}

TEST(Variables, VectorsAreOnlyExpressions)
{
    TempDir dir;
    const std::string name = dir.file("0001.qqqd");
    testfiles::write(name, testfiles::randomSnapshot({2, 2, 2}), Layout::Precision8);
    standin::Database db = openOne(name);
    // Unlike var(), a vector request answers null even for a name that exists as a scalar, and
    // does not throw for an unknown one such as "x".
    for (const char *v : {"Velocity", "Magnetic_Field", "Current", "Fluid/Density", "x"})
        EXPECT_EQ(db.vectorVar(v), nullptr) << v;
}

TEST(Variables, FreeUpResourcesKeepsTheFileOpen)
{
    TempDir dir;
    const auto s = testfiles::randomSnapshot({3, 2, 2});
    const std::string name = dir.file("0001.qqqd");
    testfiles::write(name, s, Layout::Precision8);
    standin::Database db = openOne(name);
    db.freeUpResources();
    // Block 4 lies well past the header, so serving it after the release takes a working file and
    // the right offset.
    EXPECT_EQ(testfiles::values(db.var("Velocity/V_z")), s.blocks[4]);
    EXPECT_NE(db.mesh(), nullptr);
}

// Meshes borrow the reader's coordinate buffers, which outlive the reader.
TEST(Mesh, AnyNameGivesTheOneMeshAndItOutlivesTheReader)
{
    TempDir dir;
    const auto s = testfiles::randomSnapshot({3, 4, 2});
    const std::string name = dir.file("0001.qqqd");
    testfiles::write(name, s, Layout::Precision8);
    vtkSmartPointer<vtkDataSet> first, second;
    {
        standin::Database db = openOne(name);
        first = db.mesh(0, "Mesh");
        second = db.mesh(0, "no such mesh");
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Each request makes a new grid object, yet both grids point at the same coordinate
        // memory; a copy for each mesh would fail the pointer comparison below.
        EXPECT_NE(first.Get(), second.Get());
        EXPECT_EQ(asGrid(first)->GetXCoordinates()->GetVoidPointer(0),
                  asGrid(second)->GetXCoordinates()->GetVoidPointer(0));
    }
    // The database and its reader are gone by now, so these checks read the coordinate buffers
    // through the surviving mesh alone.
    vtkRectilinearGrid *grid = asGrid(second);
    int dims[3];
    grid->GetDimensions(dims);
    EXPECT_EQ(dims[0], 4);
    EXPECT_EQ(dims[1], 5);
    EXPECT_EQ(dims[2], 3);
    EXPECT_EQ(testfiles::values(grid->GetXCoordinates()), s.coords[0]);
    EXPECT_EQ(testfiles::values(grid->GetYCoordinates()), s.coords[1]);
    EXPECT_EQ(testfiles::values(grid->GetZCoordinates()), s.coords[2]);
    double point[3];
    // The three indices differ, so a swapped axis shows. With 4 x 5 x 3 nodes the point number is
    // 3 + 4 * (1 + 5 * 2) = 47.
    int ijk[3] = {3, 1, 2};
    grid->GetPoint(grid->ComputePointId(ijk), point);
    EXPECT_EQ(point[0], s.coords[0][3]);
    EXPECT_EQ(point[1], s.coords[1][1]);
    EXPECT_EQ(point[2], s.coords[2][2]);
}
