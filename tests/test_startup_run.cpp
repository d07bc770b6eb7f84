// The program's start-up, process grid and close-down, run end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "run_support.hpp"

using namespace quor3d_test;

namespace {

int count_lines(const std::string& text, const std::string& line)
{
    int n = 0;
    for (const auto& l : split_lines(text)) n += (l == line);
    return n;
}

}  // namespace

// Two runs pointed at one data directory: the second refuses to start,
// naming the directory, before it changes anything there. The first one's
// end, here a kill as a crash would end it, frees the directory.
TEST(StartupRun, SecondRunInADataDirectoryInUseIsRefused)
{
    const auto first_dir = fresh_dir("busy");
    const auto second_dir = fresh_dir("busy-second");
    const fs::path data = first_dir / "Data";
    auto first = start_quor3d(first_dir, 2, deck_with({{"nsteps", "-1"}, {"t_end", "1.0e6"}, {"dt_snapshots", "1.0e6"}}));
    // Under way once its main loop has written a record.
    const auto under_way = [&] {
        std::error_code ec;
        return fs::file_size(data / "en.dat", ec) >= 8 + 2 * 64 && !ec;
    };
    for (int tries = 0; tries < 2400 && !under_way(); ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!under_way()) {
        stop(first);
        FAIL() << "the first run did not get under way:\n" << read_text(first_dir / "background.txt");
    }
    const auto deck_copy = read_bytes(data / "input.deck");
    const auto report = read_bytes(data / "deck.status");
    const auto log = read_text(data / "quor3d.dat");

    const std::string shared = "../" + first_dir.filename().string() + "/Data";
    const std::string second_deck = deck_with({{"nsteps", "0"}, {"data_dir", shared}, {"dt_multiplier", "0.5"}});
    auto r = run_quor3d(second_dir, 2, second_deck);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_lines(r.out, " Cannot start: the data directory " + shared + " is in use by another run, which holds " +
                                     shared + "/quor3d.lock"),
              1)
        << r.out;
    EXPECT_EQ(r.out.find("Equilibrium run OK"), std::string::npos);
    EXPECT_TRUE(read_bytes(data / "input.deck") == deck_copy);
    EXPECT_TRUE(read_bytes(data / "deck.status") == report);
    EXPECT_EQ(read_text(data / "quor3d.dat").compare(0, log.size(), log), 0);
    stop(first);

    // The first run's history alone: its header and strictly rising times.
    const auto en = read_bytes(data / "en.dat");
    ASSERT_GE(en.size(), 8u + 2 * 64);
    const std::int32_t header[2] = {8, 8};
    EXPECT_EQ(std::memcmp(en.data(), header, 8), 0);
    double previous = -1;
    for (std::size_t at = 8; at + 64 <= en.size(); at += 64) {
        double t = 0;
        std::memcpy(&t, en.data() + at, 8);
        EXPECT_GT(t, previous) << "record at byte " << at;
        previous = t;
    }

    // A fresh run in it needs the earlier run's snapshots gone.
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().extension() == ".qqqd") fs::remove(e.path());
    auto again = run_quor3d(second_dir, 2, second_deck);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(read_bytes(data / "input.deck") == std::vector<std::uint8_t>(second_deck.begin(), second_deck.end()));
}

namespace {

// Every file under `dir` with its bytes.
std::map<std::string, std::vector<std::uint8_t>> contents(const fs::path& dir)
{
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = read_bytes(e.path());
    return files;
}

}  // namespace

// A fresh run over an earlier run's snapshots or observables files would mix
// two runs in one series: it refuses before it changes anything there. A
// directory holding only the run log and the energy history of a run that
// ended before its first snapshot is emptied as before.
TEST(StartupRun, FreshRunRefusesADirectoryOfAnEarlierRun)
{
    const auto dir = fresh_dir("earlier-run");
    const auto data = dir / "Data";
    auto earlier =
        run_quor3d(dir, 2, deck_with({{"nsteps", "-1"}, {"dt_snapshots", "1.0e6"}, {"t_end", "5.5"}, {"obs", "T"}}));
    ASSERT_EQ(earlier.status, 0) << earlier.out << earlier.err;
    fs::copy_file(data / "0001.qqqd", data / "0003.qqqd");
    ASSERT_TRUE(fs::exists(data / "0001.q3d_obs")) << earlier.out;
    const auto before = contents(dir);

    auto r = run_quor3d(dir, 2, deck_with({{"nsteps", "0"}, {"dt_multiplier", "0.5"}}));
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(count_lines(r.out, " Cannot start a fresh run: the data directory Data holds snapshots 0000 to 0001, 0003 "
                                 "and observables files 0001 of an earlier run; remove them or name another data_dir"),
              1)
        << r.out;
    auto after = contents(dir);
    after.erase("input.deck");  // the new deck, in the run folder
    auto expected = before;
    expected.erase("input.deck");
    EXPECT_TRUE(after == expected);

    for (const auto& e : fs::directory_iterator(data))
        if (e.path().extension() == ".qqqd" || e.path().extension() == ".q3d_obs") fs::remove(e.path());
    auto fresh = run_quor3d(dir, 2, deck_with({{"nsteps", "0"}}));
    EXPECT_EQ(fresh.status, 0) << fresh.out << fresh.err;
    EXPECT_EQ(fs::file_size(data / "en.dat"), 8u + 64u);
}

// A data directory that cannot be used at all is no question of locking:
// the run ends naming what it could not write, without a word about a guard.
TEST(StartupRun, UnusableDataDirectoryIsNoLockingProblem)
{
    const auto dir = fresh_dir("unusable-dir");
    std::ofstream(dir / "plain") << "a file where the directory should be\n";
    for (const char* data_dir : {"two/levels", "plain"}) {
        SCOPED_TRACE(data_dir);
        auto r = run_quor3d(dir, 1, deck_with({{"nsteps", "0"}, {"data_dir", data_dir}}));
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out.find("without a guard"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string(data_dir) + "/"), std::string::npos) << r.out;
    }
}

TEST(StartupRun, OverrideTooLargeRevertsOnceAndRuns)
{
    auto dir = fresh_dir("override");
    auto r = run_quor3d(dir, 2, deck_with({{"nprocx", "4"}, {"nprocy", "4"}, {"nprocz", "4"}, {"nsteps", "0"}}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_lines(r.out, " Too many processors requested in override."), 1) << r.out;
    EXPECT_EQ(count_lines(r.out, " Reverting to automatic decomposition."), 1);
    EXPECT_EQ(count_lines(r.out, " " + std::string(42, '*')), 1);
    EXPECT_EQ(count_lines(r.out, " Equilibrium run OK, starting main loop"), 1);
}

TEST(StartupRun, ImpossibleDecompositionStopsEveryProcessWithFailure)
{
    struct Case {
        std::map<std::string, std::string> keys;
        int processes;
        std::string message;
    };
    const Case cases[] = {
        {{{"nx", "10"}, {"nprocx", "4"}}, 4, " nx * nprocx /= nx_global"},
        {{{"ny", "10"}, {"nprocy", "4"}}, 4, " ny * nprocy /= ny_global"},
        {{{"nz", "10"}, {"nprocz", "4"}}, 4, " nz * nprocz /= nz_global"},
        {{{"nx", "6"}, {"nprocx", "6"}}, 6, " decomposition too fine"},
    };
    for (const auto& c : cases) {
        auto dir = fresh_dir("decomposition");
        auto keys = c.keys;
        keys["nsteps"] = "0";
        auto r = run_quor3d(dir, c.processes, deck_with(keys));
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_EQ(count_lines(r.out, c.message), c.processes) << r.out;
        EXPECT_EQ(r.out.find("Equilibrium run OK"), std::string::npos);
    }
    // Three processes along x leave two cells each: accepted.
    auto dir = fresh_dir("decomposition-ok");
    auto r = run_quor3d(dir, 3, deck_with({{"nx", "6"}, {"nprocx", "3"}, {"nsteps", "0"}}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(StartupRun, StepLimitAndRunTimeLine)
{
    for (int steps : {0, 3}) {
        auto dir = fresh_dir("steps");
        auto r = run_quor3d(dir, 2, deck_with({{"nsteps", std::to_string(steps)}, {"t_end", "1.0e6"}}));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Header of two integers, then one record of eight doubles at step 0
        // and after every step.
        auto en = read_bytes(dir / "Data" / "en.dat");
        EXPECT_EQ(en.size(), 8u + 64u * (steps + 1)) << steps << " steps";
        auto log = read_lines(dir / "Data" / "quor3d.dat");
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2], " ");
        EXPECT_TRUE(std::regex_match(log.back(), std::regex(R"(runtime = [ \d]{3}\dh [ \d]\dm [ \d]\ds on    2 process elements\.)")))
            << log.back();
    }
}

TEST(StartupRun, RestartWithoutEarlierRunFilesFailsNamingTheFile)
{
    // A fresh run leaves both files; each is removed in turn.
    for (const char* missing : {"en.dat", "quor3d.dat"}) {
        auto dir = fresh_dir("restart-files");
        ASSERT_EQ(run_quor3d(dir, 1, deck_with({{"nsteps", "0"}})).status, 0);
        fs::remove(dir / "Data" / missing);
        auto r = run_quor3d(dir, 2, deck_with({{"nsteps", "0"}, {"restart", "T"}, {"restart_snapshot", "0"}}));
        EXPECT_NE(r.status, 0) << missing;
        EXPECT_NE(r.out.find(std::string("Data/") + missing), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Equilibrium run OK"), std::string::npos);
    }
}

// Input that MPI or the allocator would end with an abort of their own (a
// signal, a backtrace, MPI's exit status) ends with our message instead.
TEST(StartupRun, BadGridOrProcessCountsEndWithAPlainMessage)
{
    struct Case {
        std::map<std::string, std::string> keys;
        int processes;
        long memory_limit_kb;
        std::string message;  // a part of one line of standard output
    };
    const Case cases[] = {
        {{{"nprocx", "-1"}}, 2, 0, " nprocx = -1 is negative"},
        {{{"nprocz", "3"}}, 4, 0, " The process counts nprocx, nprocy, nprocz = 0, 0, 3 do not divide the 4"},
        {{{"nprocx", "1"}, {"nprocy", "1"}, {"nprocz", "2"}}, 4, 0, " use 2 of the 4 processes"},
        {{{"nx", "2147483645"}}, 1, 0, " nx = 2147483645 is too large"},
        {{{"nx", "100000"}, {"ny", "100000"}, {"nz", "100000"}}, 1, 0, " A block of 100000 x 100000 x 100000"},
        {{{"nx", "1000"}, {"ny", "1000"}, {"nz", "1000"}}, 2, 0, "more than the"},
        // Within the machine's memory but beyond the address space allowed.
        {{{"nx", "256"}, {"ny", "256"}, {"nz", "256"}}, 1, 1000000, " Could not allocate "},
    };
    std::vector<std::function<RunResult()>> runs;
    for (const auto& c : cases) {
        auto keys = c.keys;
        keys["nsteps"] = "0";
        runs.push_back([&c, keys] { return run_quor3d(fresh_dir("bad-grid"), c.processes, deck_with(keys), c.memory_limit_kb); });
    }
    const auto results = run_concurrently(runs, 3);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const RunResult& r = results[i];
        SCOPED_TRACE(c.message);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.status, 134);  // SIGABRT
        int lines = 0;
        for (const auto& l : split_lines(r.out)) lines += l.find(c.message) != std::string::npos;
        EXPECT_EQ(lines, 1) << r.out << r.err;
        EXPECT_EQ(r.out.find("Equilibrium run OK"), std::string::npos);
        EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("MPI_ERR"), std::string::npos) << r.err;
    }
}

// What the start-up makes of a stretched axis, of cells too tall for the
// atmosphere, of cells too flat for the step's viscous stress, of wide cells
// in the floored top layer and of an open box without damping is said on
// the console, in the run log after its parameter block and, for the axes,
// in the deck report; a grid that needs no word gets none.
TEST(StartupRun, StretchedAxesAndRiskyGridsAndFacesAreReported)
{
    struct Case {
        std::map<std::string, std::string> keys;
        std::vector<std::string> notes;  // console and run log, in order
        int in_report;                   // of the notes, how many deck.status ends with
    };
    const std::string stretched_x =
        " Stretched x axis: cell widths from 0.06362927198398438 to 24.9375 and its last node at 354.126129271984";
    // On 0..1 the tanh does not saturate: the narrowest cell is the first and
    // the widest the last.
    const std::string stretched_unit_x =
        " Stretched x axis: cell widths from 0.06644110095017602 to 24.936370728016016 and its last node at "
        "212.43637072801602";
    // Flat cells: the viscous length is the cells' height along the
    // pressure gradient (z, 1.875) with min_grid_spacing in quadrature,
    // against the width across: x -1..1 on 16 cells, 0.125 wide, gives
    // 15.03. With visc1 = 0.1 and dt_multiplier = 0.8 the stable ratio is
    // 4.86; with dt_multiplier = 0.1 it is 81.8, and without visc1 there is
    // no bound. Wide cells (x 10 wide, or a stretched x's wide cells beside
    // its narrow one) need no word.
    const auto flat = [](const std::string& ratio, const std::string& across) {
        return " Warning: the viscous length of cells 1.875 tall is " + ratio + " times the width across " + across +
               "; with visc1 = 0.1 and dt_multiplier = 0.8 the step's viscous stress is stable up to "
               "4.857954545454545 times, beyond that a grid-scale mode across " + across + " grows";
    };
    const std::map<std::string, std::string> narrow_x{{"x_start", "-1.0"}, {"x_end", "1.0"}};
    auto with = [](std::map<std::string, std::string> keys, const std::string& key, const std::string& value) {
        keys[key] = value;
        return keys;
    };
    const std::map<std::string, std::string> open_box{{"xbc_left", "open"}, {"xbc_right", "open"}, {"ybc_up", "open"},
                                                      {"ybc_down", "open"}, {"zbc_front", "open"}, {"zbc_back", "open"},
                                                      {"farfield", "T"}};
    const std::string open_box_note =
        " Warning: open sides and an open top without damping: the ghost cells beside the side faces of the upper "
        "atmosphere run away and the run stops (at t = 12.9 on the example's atmosphere); set damping = T or close "
        "the top";
    const Case cases[] = {
        {{}, {}, 0},
        {{{"x_stretch", "T"}, {"xbc_left", "other"}, {"xbc_right", "other"}}, {stretched_x}, 1},
        {{{"x_stretch", "T"}}, {stretched_x}, 1},
        {{{"x_stretch", "T"}, {"x_start", "0.0"}, {"x_end", "1.0"}}, {stretched_unit_x, flat("26.359330759567168", "x")}, 1},
        {narrow_x, {flat("15.033296378372908", "x")}, 0},
        {with(narrow_x, "dt_multiplier", "0.1"), {}, 0},
        {with(narrow_x, "visc1", "0.0"), {}, 0},
        {{{"nx", "4"}}, {}, 0},
        // The floored top layer of cells 10 wide and 0.234 tall collapses;
        // of cells 5 wide it holds.
        {{{"nx", "4"}, {"nz", "256"}},
         {" Warning: the atmosphere is at the density floor from z = 20.9765625 up, out of balance, in cells "
          "42.666666666666664 times as wide along x as tall: motions alternating from one node plane to the next go "
          "unchecked there and the step may collapse; a top below z = 20.9765625 or cells at most 21.4 times as wide as "
          "tall avoid it"},
         0},
        {{{"nx", "8"}, {"nz", "256"}}, {}, 0},
        // Open sides and top: without damping the ghost cells beside the
        // sides run away; damping or a closed top holds them.
        {open_box, {open_box_note}, 0},
        {with(open_box, "damping", "T"), {}, 0},
        {with(open_box, "zbc_back", "other"), {}, 0},
        // z -30..30 on 16 cells: 3.75 units tall, more than twice the
        // temperature 1 above z = 0; 31 cells are 1.94 tall.
        {{{"nz", "16"}},
         {" Warning: the atmosphere's density integration turns zero or negative from cell level 10 up, at z = "
          "5.625 and above, and is floored at 9.999999717180685e-10 there; cells less than 2 units tall keep it positive",
          " Warning: that takes at least 31 cells along z for this domain"},
         0},
    };
    for (const Case& c : cases) {
        auto keys = c.keys;
        keys["nsteps"] = "0";
        const auto dir = fresh_dir("notes");
        const auto r = run_quor3d(dir, 2, deck_with(keys));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> shown;
        for (const auto& line : split_lines(r.out))
            if (line.rfind(" Stretched", 0) == 0 || line.rfind(" Warning", 0) == 0) shown.push_back(line);
        EXPECT_EQ(shown, c.notes) << r.out;

        const auto log = read_lines(dir / "Data" / "quor3d.dat");
        const auto block_end = std::find(log.begin(), log.end(), " nsteps = 0");
        ASSERT_NE(block_end, log.end());
        ASSERT_GE(log.end() - block_end, static_cast<long>(c.notes.size()) + 2);
        EXPECT_EQ(std::vector<std::string>(block_end + 2, block_end + 2 + static_cast<long>(c.notes.size())), c.notes);
        EXPECT_EQ(block_end[2 + c.notes.size()].rfind(" output at", 0), 0u) << block_end[2 + c.notes.size()];

        const auto report = read_lines(dir / "Data" / "deck.status");
        ASSERT_GE(report.size(), static_cast<std::size_t>(c.in_report));
        EXPECT_EQ(std::vector<std::string>(report.end() - c.in_report, report.end()),
                  std::vector<std::string>(c.notes.begin(), c.notes.begin() + c.in_report));
        if (c.in_report == 0) EXPECT_EQ(report.back(), " Input deck complete and valid.");
    }
}
