// The three header layouts, the cycle taken from the file name and the
// reader's debug lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>

#include "DebugStream.hpp"
#include "plugin_fixture.hpp"

using testfiles::Layout;
using testfiles::TempDir;

namespace {

// Checks how a file's header is understood, by writing the same kind of snapshot in each layout
// and reading everything back through the plug-in. Each case carries a data offset worked out
// apart from the writer, so the writer is checked first and the reader is then judged against a
// file of known shape. Further tests cover a time that could be mistaken for a precision, the
// cycle number in the file name, and the exact debug text produced by opening a file.
struct LayoutCase {
    Layout layout;
    const char *label;
    std::int64_t dataStart;  // worked by hand for 2 x 2 x 2 cells
    int bytesPerReal;
};

class HeaderLayout : public ::testing::TestWithParam<LayoutCase> {};

}  // namespace

TEST_P(HeaderLayout, ServesWhatWasWritten)
{
    const LayoutCase c = GetParam();
    TempDir dir;
    const auto s = testfiles::randomSnapshot({2, 2, 2}, 3);
    const std::string name = dir.file("0012.qqqd");
    // A wrong offset ends the test here, since every later comparison relies on the file being
    // laid out as expected.
    ASSERT_EQ(testfiles::write(name, s, c.layout), c.dataStart);
    // Eleven blocks of 27 nodes follow the header, although only eight are served by name. For
    // Precision8 the size is 96 + 11 * 27 * 8 = 2472 bytes.
    ASSERT_EQ(std::filesystem::file_size(name), c.dataStart + 11 * 27 * c.bytesPerReal);

    standin::Database db = openOne(name);
    EXPECT_EQ(db.cycle(), 12);
    // The 4-byte layouts store the time as a float, so the expected value is narrowed in the same
    // way before it is compared as a double.
    EXPECT_EQ(db.time(), c.bytesPerReal == 8 ? s.time : static_cast<float>(s.time));

    // Kept in a variable because grid and the axes below are plain pointers into this mesh.
    auto mesh = db.mesh();
    vtkRectilinearGrid *grid = asGrid(mesh);
    ASSERT_NE(grid, nullptr);
    int dims[3];
    grid->GetDimensions(dims);
    EXPECT_EQ(dims[0], 3);
    EXPECT_EQ(dims[1], 3);
    EXPECT_EQ(dims[2], 3);
    vtkDataArray *axes[3] = {grid->GetXCoordinates(), grid->GetYCoordinates(),
                             grid->GetZCoordinates()};
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(axes[a]->GetDataTypeSize(), c.bytesPerReal);
        EXPECT_EQ(testfiles::values(axes[a]), testfiles::rounded(s.coords[a], c.layout)) << a;
    }

    for (int k = 0; k < 8; ++k) {
        auto v = db.var(storedNames()[k]);
        ASSERT_NE(v, nullptr) << storedNames()[k];
        EXPECT_EQ(v->GetNumberOfComponents(), 1);
        EXPECT_EQ(v->GetName(), nullptr);
        // SafeDownCast gives null for any other array type, so these two lines check both that the
        // right type came back and that the wrong one did not.
        EXPECT_EQ(c.bytesPerReal == 4, vtkFloatArray::SafeDownCast(v) != nullptr);
        EXPECT_EQ(c.bytesPerReal == 8, vtkDoubleArray::SafeDownCast(v) != nullptr);
        EXPECT_EQ(testfiles::values(v), testfiles::rounded(s.blocks[k], c.layout))
            << storedNames()[k];
    }
    for (int comp = 0; comp < 3; ++comp) {
        auto j = db.var(currentNames()[comp]);
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(j->GetDataTypeSize(), c.bytesPerReal);
        std::vector<double> expected;
        if (c.bytesPerReal == 8) {
            expected = testfiles::expectedCurrent<double>(s, comp);
        } else {
            const auto f = testfiles::expectedCurrent<float>(s, comp);
            // Widening a float to a double loses nothing, so the comparison stays exact.
            expected.assign(f.begin(), f.end());
        }
        EXPECT_EQ(testfiles::values(j), expected) << currentNames()[comp];
    }
}

// The offsets add up as counts, precision word, time and nine coordinates: 12 + 4 + 8 + 72 = 96,
// 12 + 4 + 4 + 36 = 56, and without the precision word 12 + 4 + 36 = 52.
INSTANTIATE_TEST_SUITE_P(
    Layouts, HeaderLayout,
    ::testing::Values(LayoutCase{Layout::Precision8, "Precision8", 96, 8},
                      LayoutCase{Layout::Precision4, "Precision4", 56, 4},
                      LayoutCase{Layout::Older, "Older", 52, 4}),
    [](const auto &info) { return std::string(info.param.label); });

// In the older layout the four bytes after the counts are the time; a time
// of 0.0 reads as the word 0, which is not a precision.
TEST(HeaderLayout, OlderLayoutWithTimeZero)
{
    TempDir dir;
    auto s = testfiles::randomSnapshot({2, 3, 4});
    s.time = 0.0;
    const std::string name = dir.file("0000.qqqd");
    testfiles::write(name, s, Layout::Older);
    standin::Database db = openOne(name);
    EXPECT_EQ(db.time(), 0.0);
    // The last stored field shows a shifted start most plainly. The header takes 12 + 4 + 4 * 12 =
    // 64 bytes and each block 60 * 4 = 240, so bz begins at 64 + 7 * 240 = 1744.
    auto bz = db.var("Magnetic_Field/B_z");
    ASSERT_NE(bz, nullptr);
    EXPECT_EQ(testfiles::values(bz), testfiles::rounded(s.blocks[7], Layout::Older));
}

TEST(Cycle, ComesFromTheDigitsBeforeTheExtension)
{
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "a longer" / "path");
    const auto s = testfiles::randomSnapshot({2, 2, 2});
    // Leading zeros must not turn the number octal: 0010 is ten, not eight, and 0008 is eight. A
    // lone digit, as in 7.qqqd, does not count as a cycle and gives 0, like a name without digits.
    const std::pair<std::string, int> cases[] = {
        {"0007.qqqd", 7},         {"0008.qqqd", 8},   {"0010.qqqd", 10},
        {"0123.qqqd", 123},       {"run_0042.quor", 42}, {"a longer/path/9999.qqqd", 9999},
        {"snap.quor", 0},         {"a longer/path/7.qqqd", 0},
    };
    for (const auto &[file, cycle] : cases) {
        const std::string name = dir.file(file);
        testfiles::write(name, s, Layout::Precision8);
        EXPECT_EQ(openOne(name).cycle(), cycle) << file;
    }
}

TEST(DebugStream, HeaderLinesGoToLevelOneWhileEnabled)
{
    TempDir dir;
    auto s = testfiles::randomSnapshot({2, 3, 4});
    s.time = 0.5;
    const std::string name = dir.file("0012.qqqd");
    testfiles::write(name, s, Layout::Precision8);

    std::ostringstream log;
    debug1_real.rdbuf(log.rdbuf());
    { standin::Database db = openOne(name); }
    debug1_real.rdbuf(nullptr);
    // Opening alone, with no request for data, reads the whole header and writes all of this. The
    // bare 8 is the precision, and the grid is given in nodes, so 2 x 3 x 4 cells print as 3 x 4 x
    // 5.
    EXPECT_EQ(log.str(), "Full filename " + name + "\n"
                         "Recovered tag 0012.qqqd\n"
                         "Cycle number 12\n"
                         "8\n"
                         "Current time is 0.5\n"
                         "ngrid is 3 x 4 x 5\n"
                         "Reading X\n"
                         "Reading Y\n"
                         "Reading Z\n"
                         "Read data, starting \n");

    // Disabled again: nothing more is written.
    { standin::Database db = openOne(name); }
    // A stream without a buffer has its bad bit set, so whatever is sent to it is dropped.
    EXPECT_FALSE(debug1_real.good());
    // The search starts at 1 to skip the first run's own line at position 0; a hit would come from
    // the second opening.
    EXPECT_EQ(log.str().find("Full filename", 1), std::string::npos);
}
