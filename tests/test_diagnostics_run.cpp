// What a whole run records, and the records it cannot make: a snapshot that
// cannot be written, or has no four-digit name, must end the job with a
// failure status and a message naming it, never a silent gap; one cut short
// must never stand under its own name.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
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

    // The console shows the same progress lines, the later ones after the
    // main loop has begun.
    const auto out = split_lines(r.out);
    const auto at = [&](const std::string& line) { return std::find(out.begin(), out.end(), line) - out.begin(); };
    const auto loop = at(" Equilibrium run OK, starting main loop");
    ASSERT_LT(loop, static_cast<long>(out.size())) << r.out;
    EXPECT_LT(at(log[23]), loop) << r.out;
    EXPECT_GT(at(log[24]), loop) << r.out;
    EXPECT_EQ(at(log[25]), at(log[24]) + 1) << r.out;
}

namespace {

const std::size_t snapshot_bytes = 48 + 8 * (16 + 16 + 32) + 88u * 17 * 17 * 33;

// Runs that write snapshots 0000 and 0001 of the example's grid.
std::string two_snapshot_deck()
{
    return deck_with({{"nsteps", "3"}, {"dt_snapshots", "1.0e6"}, {"t_end", "1.0e6"}});
}

// A restart from 0000 that writes 0001 at once (the earlier run's 0001 and
// its companion removed first).
std::string replacing_deck()
{
    return deck_with({{"nsteps", "0"}, {"restart", "T"}, {"restart_snapshot", "0"}});
}

// Each file of `data` whose name a reader takes for a snapshot or an
// observables file, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> readable_files(const fs::path& data)
{
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& e : fs::directory_iterator(data)) {
        const std::string ext = e.path().extension().string();
        if (ext == ".qqqd" || ext == ".quor" || ext == ".q3d_obs") files[e.path().filename().string()] = read_bytes(e.path());
    }
    return files;
}

}  // namespace

// A snapshot whose write is cut short, by a write that fails or by a process
// killed while it writes, never stands under its name, and the earlier
// files of the series stay as they were.
TEST(DiagnosticsRun, SnapshotCutShortNeverStandsUnderItsName)
{
    struct Case {
        const char* name;
        bool ignore_signal;
    };
    for (const Case c : {Case{"write fails", true}, Case{"process killed", false}}) {
        SCOPED_TRACE(c.name);
        auto dir = fresh_dir("cut-short");
        auto first = run_quor3d(dir, 4, two_snapshot_deck());
        ASSERT_EQ(first.status, 0) << first.out << first.err;
        const fs::path data = dir / "Data";
        ASSERT_EQ(readable_files(data).at("0001.qqqd").size(), snapshot_bytes);
        remove_snapshots_after(data, 0);
        const auto before = readable_files(data);
        ASSERT_EQ(before.size(), 1u);

        // Each process may write files of up to 300 kB: every block above
        // that offset fails or kills its writer.
        auto r = run_quor3d(dir, 4, replacing_deck(), FileSizeLimit{600, c.ignore_signal});
        EXPECT_NE(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("Equilibrium run OK"), std::string::npos) << r.out;
        EXPECT_TRUE(readable_files(data) == before);
        if (c.ignore_signal) {
            EXPECT_TRUE(has_line(r.out, " Could not write Data/0001.qqqd")) << r.out;
            EXPECT_FALSE(fs::exists(data / "0001.qqqd.part"));
            // The run log lists no snapshot the restart failed to write.
            const auto log = read_lines(data / "quor3d.dat");
            const auto banner = std::find(log.begin(), log.end(), " *********************");
            ASSERT_NE(banner, log.end());
            for (auto l = banner; l != log.end(); ++l) EXPECT_EQ(l->find("output at"), std::string::npos) << *l;
            EXPECT_EQ(r.out.find("output at"), std::string::npos) << r.out;
        } else {
            // Nobody is left to remove what the killed job had written.
            EXPECT_TRUE(fs::exists(data / "0001.qqqd.part")) << r.err;
        }
    }
}

// A file system that fills while a snapshot is written: the job ends naming
// the snapshot, no partial file remains, the earlier snapshots are whole.
TEST(DiagnosticsRun, FullFileSystemLeavesTheEarlierSnapshotsWhole)
{
    auto dir = fresh_dir("full-disk");
    const fs::path data = dir / "Data";
    fs::create_directories(data);
    // Room for the first run's two snapshots, their companions (the energy
    // and the shock-viscosity pressure of 20 x 20 x 36 cells each, and each
    // field component's layers beyond the six faces: five along its own
    // axis, four across the others, each times its extent across) and
    // little more.
    const std::size_t n[3] = {16, 16, 32};
    std::size_t field_values = 0;
    for (std::size_t component = 0; component < 3; ++component)
        for (std::size_t axis = 0; axis < 3; ++axis) {
            std::size_t across = 1;
            for (std::size_t e = 0; e < 3; ++e)
                if (e != axis) across *= n[e] + (e == component ? 5 : 4);
            field_values += (axis == component ? 5 : 4) * across;
        }
    const std::size_t companion_bytes = 96 + 16 * 2 + 2 * 8 * 20 * 20 * 36 + 8 * field_values + 16;
    const std::string size = "size=" + std::to_string(2 * (snapshot_bytes + companion_bytes) + 256 * 1024);
    if (::mount("tmpfs", data.c_str(), "tmpfs", 0, size.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs mount privileges): " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{data};

    auto first = run_quor3d(dir, 2, two_snapshot_deck());
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // The room of 0001 and its companion taken by a file no reader takes
    // for a snapshot.
    remove_snapshots_after(data, 0);
    {
        std::ofstream filler(data / "filler", std::ios::binary);
        const std::vector<char> bytes(snapshot_bytes + companion_bytes, '\0');
        filler.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const auto before = readable_files(data);
    ASSERT_EQ(before.size(), 1u);

    auto r = run_quor3d(dir, 2, replacing_deck());
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, " Could not write Data/0001.qqqd")) << r.out;
    EXPECT_FALSE(fs::exists(data / "0001.qqqd.part"));
    EXPECT_TRUE(readable_files(data) == before);
}

// A write that fails on one process only, not process 0: the snapshot is
// renamed only when every process's part reached it, so neither the snapshot
// nor its partial file remains, and the job ends naming it.
TEST(DiagnosticsRun, SnapshotFailingOnOneOtherProcessIsNotRenamed)
{
    auto dir = fresh_dir("one-process");
    // A grid split along z: the last process writes the top planes of every
    // block, the only bytes beyond the limit.
    FileSizeLimit limit{static_cast<long>(snapshot_bytes / 512) - 8, true, 3};
    auto r = run_quor3d(dir, 4, deck_with({{"nsteps", "0"}, {"nprocx", "1"}, {"nprocy", "1"}, {"nprocz", "4"}}), limit);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, " Could not write Data/0000.qqqd")) << r.out;
    EXPECT_FALSE(fs::exists(dir / "Data" / "0000.qqqd"));
    EXPECT_FALSE(fs::exists(dir / "Data" / "0000.qqqd.part"));
    EXPECT_FALSE(fs::exists(dir / "Data" / "0000.resume"));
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
