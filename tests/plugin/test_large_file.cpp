// Snapshots over 2 GiB (grids beyond 336 cells a side): offsets are 64-bit.
// The file is sparse: only the header and a few values are written.
#include <gtest/gtest.h>

#include <fstream>

#include "plugin_fixture.hpp"

using testfiles::TempDir;

// Builds a snapshot by hand whose last served field lies beyond the reach of a signed 32-bit
// offset, then reads marked nodes back through the plug-in. Unwritten parts of the file read as
// zeros, so a wrong offset gives 0 where a mark is expected. The header must be written first and
// the full length set last, once the stream has closed.
TEST(LargeFile, BlocksBeyondTwoGibibytes)
{
    const std::int32_t cells[3] = {340, 340, 340};
    const std::int64_t n1 = 341, nodes = n1 * n1 * n1;
    // This is 24 bytes of counts, word and time plus 3 * 341 coordinates of 8 bytes: 8208.
    const std::int64_t start = 48 + 8 * 3 * 340;
    const std::int64_t blockBytes = 8 * nodes;
    // Guards the point of the test: 341^3 nodes make a block of 317,214,568 bytes, and seven of
    // them already exceed 2,147,483,648.
    ASSERT_GT(start + 7 * blockBytes, std::int64_t{1} << 31);

    TempDir dir;
    const std::string name = dir.file("0077.qqqd");
    {
        std::ofstream out(name, std::ios::binary);
        const std::int32_t word = 8;
        const double time = 12.5;
        out.write(reinterpret_cast<const char *>(cells), 12);
        out.write(reinterpret_cast<const char *>(&word), 4);
        out.write(reinterpret_cast<const char *>(&time), 8);
        for (int a = 0; a < 3; ++a)
            for (std::int64_t i = 0; i < n1; ++i) {
                const double c = 0.25 * i + a;
                out.write(reinterpret_cast<const char *>(&c), 8);
            }
        ASSERT_EQ(out.tellp(), start);
        // A few marked nodes of bz (block 7, past 2 GiB) and of vz.
        auto mark = [&](int block, std::int64_t node, double value) {
            // Seeking past the end and writing there leaves a hole, so the marks may be made in
            // any order.
            out.seekp(start + block * blockBytes + 8 * node);
            out.write(reinterpret_cast<const char *>(&value), 8);
        };
        mark(7, 0, 1.5);
        mark(7, nodes / 2, -2.5);
        mark(7, nodes - 1, 3.5);
        mark(4, nodes - 1, 4.5);
        ASSERT_TRUE(out.good());
    }
    // Extends the file to all eleven blocks.
    testfiles::truncate(name, start + 11 * blockBytes);

    standin::Database db = openOne(name);
    EXPECT_EQ(db.time(), 12.5);
    int dims[3];
    asGrid(db.mesh())->GetDimensions(dims);
    EXPECT_EQ(dims[0], 341);
    EXPECT_EQ(dims[2], 341);

    auto bz = db.var("Magnetic_Field/B_z");
    ASSERT_NE(bz, nullptr);
    ASSERT_EQ(bz->GetNumberOfTuples(), nodes);
    EXPECT_EQ(bz->GetComponent(0, 0), 1.5);
    EXPECT_EQ(bz->GetComponent(1, 0), 0.0);
    EXPECT_EQ(bz->GetComponent(nodes / 2, 0), -2.5);
    EXPECT_EQ(bz->GetComponent(nodes - 1, 0), 3.5);
    // Lets go of this 317 MB array before another of the same size is requested.
    bz = nullptr;
    auto vz = db.var("Velocity/V_z");
    ASSERT_NE(vz, nullptr);
    // Block 4 ends below 2 GiB, so the reader has to go back from the far offset it used for bz.
    EXPECT_EQ(vz->GetComponent(nodes - 1, 0), 4.5);
    EXPECT_EQ(vz->GetComponent(0, 0), 0.0);
}
