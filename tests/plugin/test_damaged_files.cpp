// Missing, cut-short and corrupt files: null meshes and arrays, never a
// crash, an oversized allocation or an array with unread values.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>

#include "avtSTSDFileFormat.hpp"
#include "avtSTSDFileFormatInterface.hpp"
#include "plugin_fixture.hpp"

using testfiles::Layout;
using testfiles::TempDir;

namespace {

void expectServesNothing(standin::Database &db, const std::string &what)
{
    EXPECT_EQ(db.mesh(), nullptr) << what;
    for (const auto *names : {&storedNames(), &currentNames()})
        for (const std::string &v : *names)
            EXPECT_EQ(db.var(v), nullptr) << what << ": " << v;
    // A failed reader does not even look at the name.
    EXPECT_NO_THROW(EXPECT_EQ(db.var("no such variable"), nullptr)) << what;
}

// A precision-8 file of 2 x 2 x 2 cells with its three counts replaced.
std::string withCounts(const TempDir &dir, std::array<std::int32_t, 3> cells)
{
    const std::string name = dir.file("0005.qqqd");
    testfiles::write(name, testfiles::randomSnapshot({2, 2, 2}), Layout::Precision8);
    std::fstream f(name, std::ios::in | std::ios::out | std::ios::binary);
    f.write(reinterpret_cast<const char *>(cells.data()), 12);
    return name;
}

}  // namespace

TEST(DamagedFiles, MissingFileReportsCycleAndTimeZero)
{
    TempDir dir;
    standin::Database db = openOne(dir.file("0042.qqqd"));
    ASSERT_TRUE(db.valid());
    EXPECT_EQ(db.cycle(), 0);
    EXPECT_EQ(db.time(), 0.0);
    avtSTSDFileFormat *reader = db.raw().GetFileFormatInterface()->GetFormat(0, 0);
    EXPECT_STREQ(reader->GetType(), "QuorV2");
    EXPECT_TRUE(reader->ReturnsValidCycle());
    EXPECT_TRUE(reader->ReturnsValidTime());
    expectServesNothing(db, "missing file");
}

// Cut anywhere before the first field block: inside the counts, the
// precision word, the time or the coordinates.
TEST(DamagedFiles, HeaderCutShort)
{
    TempDir dir;
    for (Layout layout : {Layout::Precision8, Layout::Precision4, Layout::Older}) {
        const auto s = testfiles::randomSnapshot({2, 2, 2});
        const std::string name = dir.file("0009.qqqd");
        const std::int64_t start = testfiles::write(name, s, layout);
        for (std::int64_t size : {std::int64_t{0}, std::int64_t{6}, std::int64_t{12},
                                  std::int64_t{14}, std::int64_t{18}, std::int64_t{30},
                                  start - 1}) {
            testfiles::write(name, s, layout);
            testfiles::truncate(name, size);
            standin::Database db = openOne(name);
            EXPECT_EQ(db.cycle(), 9);
            EXPECT_EQ(db.time(), 0.0);
            expectServesNothing(db, "cut at " + std::to_string(size));
        }
    }
}

TEST(DamagedFiles, NegativeOrUnrepresentableCounts)
{
    TempDir dir;
    const std::array<std::int32_t, 3> cases[] = {
        {-1, 2, 2}, {2, -7, 2}, {2, 2, INT_MIN}, {INT_MAX, 0, 0}, {-2, -2, -2},
        // Coordinates that the file cannot hold.
        {1 << 20, 1 << 20, 1 << 20}, {2, 2, 300},
    };
    for (const auto &cells : cases) {
        standin::Database db = openOne(withCounts(dir, cells));
        expectServesNothing(db, std::to_string(cells[0]) + " " + std::to_string(cells[1]) + " " +
                                    std::to_string(cells[2]));
    }
}

// A header that holds its coordinates but claims more nodes than the file
// could hold in one field block (1e13 nodes in a file of under a megabyte,
// say) is damaged: no mesh, no block. A file that holds exactly one block is
// served.
TEST(DamagedFiles, BlocksLargerThanTheFile)
{
    TempDir dir;
    struct Case {
        std::array<std::int32_t, 3> cells;
        bool served;
    };
    const Case cases[] = {
        {{60000, 70000, 0}, false},
        {{50000, 50000, 4000}, false},
        {{3, 2, 4}, true},
    };
    for (const auto &c : cases) {
        testfiles::Snapshot header;
        header.cells = c.cells;
        for (int a = 0; a < 3; ++a)
            for (int i = 0; i <= header.cells[a] && i <= 100000; ++i)
                header.coords[a].push_back(i);
        const std::string name = dir.file("0001.qqqd");
        const std::int64_t start = testfiles::write(name, header, Layout::Precision8);
        const std::string what = std::to_string(c.cells[0]) + " x " + std::to_string(c.cells[1]) + " x " +
                                 std::to_string(c.cells[2]);
        if (c.served) {
            // The header and exactly one block of zeros.
            const std::int64_t nodes = std::int64_t{c.cells[0] + 1} * (c.cells[1] + 1) * (c.cells[2] + 1);
            testfiles::truncate(name, start + 8 * nodes);
            standin::Database db = openOne(name);
            EXPECT_NE(db.mesh(), nullptr) << what;
            EXPECT_NE(db.var("Fluid/Density"), nullptr) << what;
            EXPECT_EQ(db.var("Fluid/Energy"), nullptr) << what;
        } else {
            standin::Database db = openOne(name);
            expectServesNothing(db, what);
        }
    }
}

// Cut inside block 3 (vy): the blocks before it are served until a request
// runs past the end; from then on nothing is, but the mesh still is.
TEST(DamagedFiles, CutInsideAFieldBlock)
{
    TempDir dir;
    for (Layout layout : {Layout::Precision8, Layout::Precision4}) {
        const auto s = testfiles::randomSnapshot({3, 2, 4});
        const std::string name = dir.file("0001.qqqd");
        const std::int64_t start = testfiles::write(name, s, layout);
        const int p = layout == Layout::Precision8 ? 8 : 4;
        testfiles::truncate(name, start + (3 * s.nodes() + 5) * p);
        standin::Database db = openOne(name);

        auto vx = db.var("Velocity/V_x");
        ASSERT_NE(vx, nullptr);
        EXPECT_EQ(testfiles::values(vx), testfiles::rounded(s.blocks[2], layout));
        EXPECT_EQ(db.var("Velocity/V_y"), nullptr);
        EXPECT_EQ(db.var("Fluid/Density"), nullptr);
        EXPECT_EQ(db.var("Velocity/V_x"), nullptr);
        auto mesh = db.mesh();
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(testfiles::values(asGrid(mesh)->GetZCoordinates()),
                  testfiles::rounded(s.coords[2], layout));
    }
}

// The current needs two field blocks: with bz cut, J_z (from bx, by) is
// still whole, J_x (from by, bz) is not and comes back null.
TEST(DamagedFiles, CurrentNeedsBothBlocksWhole)
{
    TempDir dir;
    const auto s = testfiles::randomSnapshot({3, 4, 2});
    const std::string name = dir.file("0001.qqqd");
    const std::int64_t start = testfiles::write(name, s, Layout::Precision8);
    testfiles::truncate(name, start + (8 * s.nodes() - 1) * 8);
    standin::Database db = openOne(name);
    auto jz = db.var("Current/J_z");
    ASSERT_NE(jz, nullptr);
    EXPECT_EQ(testfiles::values(jz), testfiles::expectedCurrent<double>(s, 2));
    EXPECT_EQ(db.var("Current/J_x"), nullptr);
    EXPECT_EQ(db.var("Current/J_z"), nullptr);
    EXPECT_NE(db.mesh(), nullptr);
}
