// What the plug-in serves are real VTK objects: VTK's own XML writer and
// reader carry the mesh and its fields through a file unchanged.
#include <gtest/gtest.h>

#include <vtkPointData.h>
#include <vtkXMLRectilinearGridReader.h>
#include <vtkXMLRectilinearGridWriter.h>

#include "plugin_fixture.hpp"

using testfiles::Layout;
using testfiles::TempDir;

// The plug-in's mesh gets three of its fields attached, is written to a .vtr file and read back,
// then compared with the objects that were written. Both storage layouts go through the same steps
// and reuse the same two file names, each pass overwriting the last.
TEST(VtkRoundTrip, MeshAndFieldsThroughXmlFiles)
{
    TempDir dir;
    for (Layout layout : {Layout::Precision8, Layout::Precision4}) {
        const auto s = testfiles::randomSnapshot({4, 3, 5}, 7);
        const std::string name = dir.file("0006.qqqd");
        testfiles::write(name, s, layout);
        standin::Database db = openOne(name);

        auto mesh = db.mesh();
        vtkRectilinearGrid *grid = asGrid(mesh);
        ASSERT_NE(grid, nullptr);
        const std::vector<std::string> served = {"Fluid/Density", "Magnetic_Field/B_y",
                                                 "Current/J_y"};
        // The smart pointers keep the served arrays alive for the comparison after reading.
        std::vector<vtkSmartPointer<vtkDataArray>> arrays;
        for (const std::string &v : served) {
            arrays.push_back(db.var(v));
            ASSERT_NE(arrays.back(), nullptr);
            // The name is what links the two sides: the writer stores it, and GetArray() below
            // looks the array up by it.
            arrays.back()->SetName(v.c_str());
            grid->GetPointData()->AddArray(arrays.back());
        }

        const std::string vtr = dir.file("roundtrip.vtr");
        auto writer = vtkSmartPointer<vtkXMLRectilinearGridWriter>::New();
        writer->SetFileName(vtr.c_str());
        writer->SetInputData(grid);
        // Binary mode stores the values' bytes rather than decimal text, so the comparisons below
        // can ask for exact equality.
        writer->SetDataModeToBinary();
        ASSERT_EQ(writer->Write(), 1);

        auto reader = vtkSmartPointer<vtkXMLRectilinearGridReader>::New();
        reader->SetFileName(vtr.c_str());
        reader->Update();
        // The reader owns this grid, so `back` is valid only while `reader` lives.
        vtkRectilinearGrid *back = reader->GetOutput();
        ASSERT_NE(back, nullptr);

        int dims[3], backDims[3];
        grid->GetDimensions(dims);
        back->GetDimensions(backDims);
        for (int a = 0; a < 3; ++a)
            EXPECT_EQ(backDims[a], dims[a]);
        // Fixed numbers from the snapshot's 4 and 5 cells plus one, so the test does not rest only
        // on two grids agreeing with each other.
        EXPECT_EQ(backDims[0], 5);
        EXPECT_EQ(backDims[2], 6);
        vtkDataArray *axes[3] = {grid->GetXCoordinates(), grid->GetYCoordinates(),
                                 grid->GetZCoordinates()};
        vtkDataArray *backAxes[3] = {back->GetXCoordinates(), back->GetYCoordinates(),
                                     back->GetZCoordinates()};
        for (int a = 0; a < 3; ++a) {
            // The type is checked as well as the values: a float array that came back as double
            // could hold equal numbers.
            EXPECT_EQ(backAxes[a]->GetDataType(), axes[a]->GetDataType());
            EXPECT_EQ(testfiles::values(backAxes[a]), testfiles::values(axes[a]));
        }
        for (std::size_t i = 0; i < served.size(); ++i) {
            vtkDataArray *a = back->GetPointData()->GetArray(served[i].c_str());
            ASSERT_NE(a, nullptr) << served[i];
            EXPECT_EQ(a->GetDataType(), arrays[i]->GetDataType());
            EXPECT_EQ(testfiles::values(a), testfiles::values(arrays[i])) << served[i];
        }
        // And they are what the file holds.
        EXPECT_EQ(testfiles::values(back->GetPointData()->GetArray("Fluid/Density")),
                  testfiles::rounded(s.blocks[0], layout));
    }
}
