// What a whole run records, and the records it cannot make: a snapshot that
// cannot be written, or has no four-digit name, must end the job with a
// failure status and a message naming it, never a silent gap.
#include <gtest/gtest.h>

#include <regex>

#include "run_support.hpp"

using namespace quor3d_test;

namespace {

bool has_line(const std::string& text, const std::string& line)
{
    for (const auto& l : split_lines(text))
        if (l == line) return true;
    return false;
}

}  // namespace

TEST(DiagnosticsRun, StepsRecordEveryStepAndTheLastStepWritesASnapshot)
{
    auto dir = fresh_dir("record");
    auto r = run_quor3d(dir, 4, deck_with({{"nsteps", "3"}, {"dt_snapshots", "1.0e6"}, {"t_end", "1.0e6"}}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path data = dir / "Data";
    EXPECT_EQ(read_bytes(data / "en.dat").size(), 8u + 64u * 4);
    EXPECT_TRUE(fs::exists(data / "0000.qqqd"));
    EXPECT_TRUE(fs::exists(data / "0001.qqqd"));
    EXPECT_FALSE(fs::exists(data / "0002.qqqd"));
    const std::size_t size = 48 + 8 * (16 + 16 + 32) + 88u * 17 * 17 * 33;
    EXPECT_EQ(fs::file_size(data / "0001.qqqd"), size);

    const auto log = read_lines(data / "quor3d.dat");
    ASSERT_GE(log.size(), 28u);
    EXPECT_EQ(log[23], " output at nstep/time/sbsteps =  0 0 0");
    EXPECT_TRUE(std::regex_match(log[24], std::regex(R"( output at nstep/time/sbsteps =  3 \S+ 0)"))) << log[24];
    EXPECT_TRUE(std::regex_match(log[25], std::regex(R"( final nsteps / time = 3 \S+)"))) << log[25];
}

TEST(DiagnosticsRun, UnwritableSnapshotEndsTheJobNamingTheFile)
{
    auto dir = fresh_dir("unwritable");
    fs::create_directories(dir / "Data" / "0000.qqqd");  // a directory where the file should go
    auto r = run_quor3d(dir, 2, deck_with({{"nsteps", "0"}}));
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, " Could not write Data/0000.qqqd")) << r.out;
}

TEST(DiagnosticsRun, SnapshotNumberBeyondFourDigitsIsRefused)
{
    auto dir = fresh_dir("number");
    ASSERT_EQ(run_quor3d(dir, 1, deck_with({{"nsteps", "0"}})).status, 0);
    fs::copy_file(dir / "Data" / "0000.qqqd", dir / "Data" / "9999.qqqd");
    // The restart's last call is due to write snapshot 10000.
    auto r = run_quor3d(dir, 2, deck_with({{"nsteps", "0"}, {"restart", "T"}, {"restart_snapshot", "9999"}}));
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, " Cannot write snapshot number 10000 - snapshot file names hold four digits, 0000 to 9999"))
        << r.out;
    EXPECT_FALSE(fs::exists(dir / "Data" / "10000.qqqd"));
}
