// Whole runs with the observables on: the files every 5 time units, the same
// bytes on every process grid, the log beside them, a restart that goes on
// with the numbering and the log, and the files that cannot be made.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>

#include "run_support.hpp"

using namespace quor3d_test;

namespace {

template <typename T>
T value_at(const std::vector<std::uint8_t>& bytes, std::size_t offset)
{
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

bool has_line(const std::string& text, const std::string& line)
{
    for (const auto& l : split_lines(text))
        if (l == line) return true;
    return false;
}

void patch_time(const fs::path& file, double time)
{
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(16);
    f.write(reinterpret_cast<const char*>(&time), 8);
}

constexpr int n[3] = {16, 16, 32};  // the example deck's grid
constexpr std::size_t faces = n[0] + n[1] + n[2];
constexpr std::size_t cells = static_cast<std::size_t>(n[0]) * n[1] * n[2];
constexpr std::size_t file_size = 48 + 8 * faces + 56 * cells;

std::map<std::string, std::string> observing(std::map<std::string, std::string> keys)
{
    keys.insert({{"obs", "T"}, {"nsteps", "-1"}, {"dt_snapshots", "1000.0"}});
    return keys;
}

// A run of no steps that leaves snapshot 0000 (and, with obs, the log).
fs::path fresh_start(const std::string& label)
{
    auto dir = fresh_dir(label);
    auto r = run_quor3d(dir, 2, deck_with(observing({{"nsteps", "0"}})));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return dir;
}

}  // namespace

TEST(ObservablesRun, FilesEveryFiveTimeUnitsAreTheSameBytesOnEveryProcessGrid)
{
    struct Grid {
        int processes;
        const char *px, *py, *pz;
    };
    const Grid grids[] = {{1, "0", "0", "0"}, {2, "0", "0", "0"}, {4, "1", "1", "4"}, {4, "0", "0", "0"},
                          {8, "0", "0", "0"}, {8, "1", "1", "8"}, {8, "2", "4", "1"}};
    std::vector<std::uint8_t> serial[2];
    for (const auto& g : grids) {
        const std::string where = std::to_string(g.processes) + " processes, " + g.px + "x" + g.py + "x" + g.pz;
        auto dir = fresh_dir("identical");
        auto r = run_quor3d(dir, g.processes,
                            deck_with(observing({{"t_end", "10.5"}, {"nprocx", g.px}, {"nprocy", g.py}, {"nprocz", g.pz}})));
        ASSERT_EQ(r.status, 0) << where << r.out << r.err;
        const fs::path data = dir / "Data";
        EXPECT_FALSE(fs::exists(data / "0003.q3d_obs")) << where;
        const auto log = read_lines(data / "observables.log");
        ASSERT_EQ(log.size(), 16u) << where;
        EXPECT_EQ(log[0], " Observables");
        const auto snapshot = read_bytes(data / "0000.qqqd");
        for (int f = 0; f < 2; ++f) {
            const auto bytes = read_bytes(data / (f == 0 ? "0001.q3d_obs" : "0002.q3d_obs"));
            ASSERT_EQ(bytes.size(), file_size) << where;
            for (int d = 0; d < 3; ++d) EXPECT_EQ(value_at<std::int32_t>(bytes, 4 * d), n[d]);
            EXPECT_EQ(value_at<std::int32_t>(bytes, 12), 8);
            const double time = value_at<double>(bytes, 16);
            EXPECT_GE(time, 5.0 * (f + 1)) << where;
            EXPECT_LT(time, 5.0 * (f + 1) + 1.0) << where;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(log[14 + f], m, std::regex(R"( Time:  (\S+) Snapnum: (\d+))"))) << log[14 + f];
            EXPECT_EQ(std::stod(m[1].str()), time);
            EXPECT_EQ(std::stoi(m[2].str()), f + 1);
            // The upper face of every cell: the snapshot's nodes 1..n.
            std::size_t at = 24, node = 24 + 8;
            for (int d = 0; d < 3; ++d, node += 8)
                for (int c = 1; c <= n[d]; ++c, at += 8, node += 8)
                    EXPECT_EQ(value_at<double>(bytes, at), value_at<double>(snapshot, node)) << d << " " << c;
            for (; at < 48 + 8 * faces; ++at) EXPECT_EQ(bytes[at], 0) << "unwritten byte " << at;
            bool weights_positive = true;
            for (std::size_t c = 0; c < cells; ++c)
                weights_positive &= value_at<double>(bytes, 48 + 8 * faces + 8 * (6 * cells + c)) > 0.0;
            EXPECT_TRUE(weights_positive) << where;
            if (serial[f].empty()) serial[f] = bytes;
            EXPECT_TRUE(bytes == serial[f]) << where << ", file " << f + 1;
        }
    }
}

TEST(ObservablesRun, UnwritableFileEndsTheJobNamingIt)
{
    auto dir = fresh_dir("unwritable");
    fs::create_directories(dir / "Data" / "0001.q3d_obs");  // a directory where the file should go
    auto r = run_quor3d(dir, 2, deck_with(observing({{"t_end", "5.5"}})));
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, " Could not write Data/0001.q3d_obs")) << r.out;
}

// A write cut short (each process may write files of up to 300 kB, less than
// one observables file) leaves the earlier file of the name as it was and no
// partial file; the first file falls due before any snapshot of the restart.
TEST(ObservablesRun, FileCutShortLeavesTheEarlierOneWhole)
{
    auto dir = fresh_start("cut-short");
    const fs::path data = dir / "Data";
    const auto restart = [](const char* dt_multiplier) {
        return deck_with(observing(
            {{"restart", "T"}, {"restart_snapshot", "0"}, {"t_end", "5.5"}, {"dt_multiplier", dt_multiplier}}));
    };
    auto first = run_quor3d(dir, 2, restart("0.8"));
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const auto earlier = read_bytes(data / "0001.q3d_obs");
    ASSERT_EQ(earlier.size(), file_size);
    remove_snapshots_after(data, 0);

    auto r = run_quor3d(dir, 2, restart("0.7"), FileSizeLimit{600, true});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, " Could not write Data/0001.q3d_obs")) << r.out;
    EXPECT_TRUE(read_bytes(data / "0001.q3d_obs") == earlier);
    EXPECT_FALSE(fs::exists(data / "0001.q3d_obs.part"));
    // The log lists no file that does not stand whole: the restart from
    // time 0 dropped the first restart's entry, and the failed file has none.
    for (const auto& line : read_lines(data / "observables.log")) EXPECT_EQ(line.find("Snapnum"), std::string::npos) << line;
    EXPECT_NE(r.out.find("Observables log Data/observables.log: kept 0 entries up to the restart time, dropped 1 entries"),
              std::string::npos) << r.out;
}

// Restarted at 12.3 from a run that left its log: the first file is 0003,
// due at 15.0 and averaged from 12.3; the log goes on after the earlier one.
TEST(ObservablesRun, RestartGoesOnWithTheNumberingAndTheLog)
{
    auto dir = fresh_start("restart");
    const fs::path data = dir / "Data";
    const auto earlier_log = read_lines(data / "observables.log");
    ASSERT_EQ(earlier_log.size(), 14u);
    fs::copy_file(data / "0000.qqqd", data / "0003.qqqd");
    patch_time(data / "0003.qqqd", 12.3);
    auto r = run_quor3d(dir, 4, deck_with(observing({{"restart", "T"}, {"restart_snapshot", "3"}, {"t_end", "15.5"}})));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(data / "0001.q3d_obs"));
    EXPECT_FALSE(fs::exists(data / "0002.q3d_obs"));
    EXPECT_FALSE(fs::exists(data / "0004.q3d_obs"));
    const auto bytes = read_bytes(data / "0003.q3d_obs");
    ASSERT_EQ(bytes.size(), file_size);
    EXPECT_GE(value_at<double>(bytes, 16), 15.0);
    const auto log = read_lines(data / "observables.log");
    ASSERT_EQ(log.size(), 29u);
    EXPECT_TRUE(std::equal(earlier_log.begin(), earlier_log.end(), log.begin()));
    EXPECT_EQ(log[14], " Observables");
    EXPECT_TRUE(std::regex_match(log[28], std::regex(R"( Time:  \S+ Snapnum: 3)"))) << log[28];
}

TEST(ObservablesRun, NumberBeyondFourDigitsIsRefused)
{
    auto dir = fresh_start("number");
    const fs::path data = dir / "Data";
    fs::copy_file(data / "0000.qqqd", data / "0001.qqqd");
    patch_time(data / "0001.qqqd", 49999.9);  // 9999 due times passed; the next is 50000
    auto r = run_quor3d(dir, 2, deck_with(observing({{"restart", "T"}, {"restart_snapshot", "1"}, {"t_end", "50001.0"}})));
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, " Cannot write observables number 10000 - observables file names hold four digits, 0001 to 9999"))
        << r.out;
    EXPECT_FALSE(fs::exists(data / "10000.q3d_obs"));
}
