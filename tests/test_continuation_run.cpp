// A run killed at any step and continued from its last whole snapshot gives,
// from there on, the bytes of the run that was never killed: every later
// snapshot, every observables file and the whole energy history. Resistive,
// with the remap's kinetic-energy return and the observables on, and the
// flux tube in (a snapshot without field would receive a new one). A
// continuation whose companion is gone goes on too, from the snapshot alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "run_support.hpp"

using namespace quor3d_test;

namespace {

// One uninterrupted run and what its continuations are compared with: the
// boundaries, how long it runs and how many snapshot and observables files
// it leaves.
struct Series {
    std::string name;
    std::map<std::string, std::string> keys;
    int files;
};

// Closed walls at the bottom and the top, periodic sides, to t = 12.
const Series& closed()
{
    static const Series s{"closed", {{"t_end", "12.0"}}, 12 + 1 + 2};  // 0000 to 0012, observables 0001 and 0002
    return s;
}

std::map<std::string, std::string> physics()
{
    return {{"resistivemhd", "T"}, {"eta_background", "0.01"}, {"rke", "T"},  {"obs", "T"},
            {"dt_snapshots", "1.0"}, {"nsteps", "-1"}};
}

std::string deck(const Series& series, std::map<std::string, std::string> keys)
{
    auto all = physics();
    for (auto& [k, v] : series.keys) all[k] = v;
    for (auto& [k, v] : keys) all[k] = v;
    return deck_with(all);
}

// The restart from the fresh atmosphere's snapshot 0000 that adds the tube
// and runs to the series' end, from `snapshot` once that run has written it.
std::string run_deck(const Series& series, int snapshot, std::map<std::string, std::string> keys = {})
{
    keys["restart"] = "T";
    keys["restart_snapshot"] = std::to_string(snapshot);
    return deck(series, keys);
}

std::string number(int n, const char* extension)
{
    char name[24];
    std::snprintf(name, sizeof name, "%04d%s", n, extension);
    return name;
}

// Made once for each series and kept: the first call makes it, outside the
// lock, so that the series are made side by side.
const fs::path& once(const Series& series, std::map<std::string, fs::path>& made, const std::function<fs::path()>& make)
{
    static std::mutex lock;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (auto it = made.find(series.name); it != made.end()) return it->second;
    }
    fs::path dir = make();
    std::lock_guard<std::mutex> hold(lock);
    return made.emplace(series.name, dir).first->second;
}

// A folder holding the series' fresh atmosphere of no steps, made once and
// copied.
fs::path copy_of_atmosphere(const Series& series, const std::string& label)
{
    static std::map<std::string, fs::path> made;
    const fs::path& from = once(series, made, [&] {
        auto dir = fresh_dir("atmosphere");
        auto r = run_quor3d(dir, 4, deck(series, {{"nsteps", "0"}}));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return dir;
    });
    auto dir = fresh_dir(label);
    fs::copy(from, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return dir;
}

// The series' run that was never killed, on 4 processes, made once.
const fs::path& uninterrupted(const Series& series = closed())
{
    static std::map<std::string, fs::path> made;
    return once(series, made, [&] {
        auto dir = copy_of_atmosphere(series, "uninterrupted");
        auto r = run_quor3d(dir, 4, run_deck(series, 0));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return dir;
    });
}

// The step at which the uninterrupted run wrote each snapshot, from its log.
std::map<int, long> snapshot_steps(const Series& series = closed())
{
    std::map<int, long> steps;
    int n = 0;  // the fresh run wrote 0000, the restart numbers from 0001
    const std::regex line(R"( output at nstep/time/sbsteps =  (\d+) .*)");
    for (const auto& l : read_lines(uninterrupted(series) / "Data" / "quor3d.dat")) {
        std::smatch m;
        if (std::regex_match(l, m, line)) steps[n++] = std::stol(m[1]);
    }
    return steps;
}

// Steps recorded in the energy history: the fresh run's record, the tube
// restart's start-up record, then one per step.
long steps_recorded(const fs::path& data)
{
    std::error_code ec;
    const auto size = fs::file_size(data / "en.dat", ec);
    return ec ? 0 : static_cast<long>((size - 8) / 64) - 2;
}

// Starts `deck` in `dir` and kills one of its processes once snapshot
// `after` and its companion stand and the run has gone on to a step that is
// not a multiple of 6, before the next snapshot. The step it was killed at.
long kill_between_snapshots(const fs::path& dir, int processes, const std::string& deck, int after, long next_step)
{
    auto run = start_quor3d(dir, processes, deck);
    const fs::path data = dir / "Data";
    long step = 0;
    for (int tries = 0; tries < 60000; ++tries) {
        step = steps_recorded(data);
        if (fs::exists(data / number(after, ".resume")) && step % 6 != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(kill_one_process(run));
    EXPECT_LT(step, next_step) << "the kill came after the next snapshot";
    EXPECT_FALSE(fs::exists(data / number(after + 1, ".qqqd"))) << "killed too late";
    return step;
}

struct Record {
    double v[8];
};

std::vector<Record> records(const fs::path& en)
{
    const auto bytes = read_bytes(en);
    std::vector<Record> out((bytes.size() - 8) / 64);
    std::memcpy(out.data(), bytes.data() + 8, 64 * out.size());
    return out;
}

// Every snapshot and observables file of the series' uninterrupted run
// stands in `data` with the same bytes; the energy history is the same
// bytes, or on another process count the same times with sums that differ
// in rounding.
void expect_same_run(const Series& series, const fs::path& data, bool same_processes)
{
    const fs::path reference = uninterrupted(series) / "Data";
    int files = 0;
    for (const auto& e : fs::directory_iterator(reference)) {
        const std::string ext = e.path().extension().string();
        if (ext != ".qqqd" && ext != ".q3d_obs") continue;
        ++files;
        const auto name = e.path().filename();
        EXPECT_TRUE(read_bytes(data / name) == read_bytes(e.path())) << name;
    }
    EXPECT_EQ(files, series.files);
    if (same_processes) {
        EXPECT_TRUE(read_bytes(data / "en.dat") == read_bytes(reference / "en.dat"));
        return;
    }
    const auto given = records(data / "en.dat"), expected = records(reference / "en.dat");
    ASSERT_EQ(given.size(), expected.size());
    for (std::size_t r = 0; r < given.size(); ++r)
        for (int c = 0; c < 8; ++c) {
            const double a = given[r].v[c], b = expected[r].v[c];
            if (c == 0) ASSERT_EQ(a, b) << "record " << r;
            ASSERT_NEAR(a, b, 1e-12 * std::abs(b) + 1e-300) << "record " << r << " column " << c;
        }
}

// The observables log's entries, which must list each file once.
std::vector<std::string> entries(const fs::path& log)
{
    std::vector<std::string> out;
    for (const auto& l : read_lines(log))
        if (l.rfind(" Time: ", 0) == 0) out.push_back(l);
    return out;
}

}  // namespace

// Open faces hold the far field beyond them between steps, and the
// damping layer scales the velocities there. A coarser grid, to t = 6.
Series open_faces(const std::string& name, bool every_face, bool damping)
{
    std::map<std::string, std::string> keys{{"nx", "12"},
                                            {"ny", "12"},
                                            {"nz", "24"},
                                            {"t_end", "6.0"},
                                            {"dt_snapshots", "1.5"},
                                            {"zbc_back", "open"},
                                            {"farfield", "T"},
                                            {"damping", damping ? "T" : "F"}};
    if (every_face)
        for (const char* face : {"xbc_left", "xbc_right", "ybc_up", "ybc_down", "zbc_front"}) keys[face] = "open";
    return {name, keys, 4 + 1 + 1};  // 0000 to 0004, observables 0001
}

// Stretched periodic x and y: their ghost cells are the images' widths
// again, rounded. A thin slab around the tube's axis, a few steps per
// snapshot.
const Series& stretched()
{
    static const Series s{"stretched periodic x and y",
            {{"nx", "6"},
             {"ny", "6"},
             {"nz", "12"},
             {"x_stretch", "T"},
             {"y_stretch", "T"},
             {"x_start", "-0.5"},
             {"x_end", "0.5"},
             {"y_start", "-0.5"},
             {"y_end", "0.5"},
             {"z_start", "-20.5"},
             {"z_end", "-19.5"},
             {"dt_multiplier", "0.4"},
             {"dt_snapshots", "0.01"},
             {"t_end", "0.04"}},
            4 + 1};  // 0000 to 0004
    return s;
}

// Closed walls and periodic sides on cells whose width 1/12 is not exact:
// the ghost cells' widths differ from those across the faces in the last
// bits, which reach the field where it is weak.
const Series& inexact_widths()
{
    static const Series s{"inexact widths", {{"nx", "12"}, {"ny", "12"}, {"nz", "12"}, {"t_end", "6.0"}}, 6 + 1 + 1};
    return s;
}

// Cells so wide that the first step spans six observables intervals and
// every step writes a snapshot: each snapshot falls while snapshots and
// observables files are still owed, one caught up per step. One process
// along z, as the grid has two cells there.
const Series& owed()
{
    static const Series s{"files owed",
                          {{"nx", "4"},
                           {"ny", "4"},
                           {"nz", "2"},
                           {"nprocx", "2"},
                           {"nprocy", "2"},
                           {"nprocz", "1"},
                           {"x_start", "-200.0"},
                           {"x_end", "200.0"},
                           {"y_start", "-200.0"},
                           {"y_end", "200.0"},
                           {"z_start", "-20.0"},
                           {"z_end", "100.0"},
                           {"t_end", "40.0"}},
                          6 + 1 + 6};  // 0000 to 0006, observables 0001 to 0006
    return s;
}

TEST(Continuation, KilledRunContinuedIsTheUninterruptedRun)
{
    const Series top = open_faces("top open", false, false), every = open_faces("every face open, damped", true, true);
    const Series* all_series[] = {&closed(), &top, &every, &stretched(), &inexact_widths(), &owed()};
    {
        std::vector<std::function<RunResult()>> made;
        for (const Series* s : all_series) made.push_back([s] {
                uninterrupted(*s);
                return RunResult{};
            });
        run_concurrently(made, 4);
    }
    // Continued from snapshots written at steps that are not multiples of
    // 6, so that the sweep order depends on the step count, and with a few
    // steps to the next snapshot, in which the kill comes: on the closed
    // walls 3, and 7 for the second kill; on the open faces the first such
    // one; elsewhere the cases name theirs.
    const int second = 7;
    std::map<std::string, std::map<int, long>> steps;
    std::map<std::string, int> first;
    for (const Series* s : all_series) {
        SCOPED_TRACE(s->name);
        const auto& at = steps[s->name] = snapshot_steps(*s);
        int n = s == &closed() ? 3 : 1;
        while (n + 1 < static_cast<int>(at.size()) && (at.at(n) % 6 == 0 || at.at(n + 1) - at.at(n) < 5)) ++n;
        first[s->name] = n;
    }
    ASSERT_NE(steps[closed().name].at(second) % 6, 0);

    struct Case {
        const char* name;
        const Series* series;
        int processes;     // of the continuation
        bool second_kill;  // the continuation is killed too, and continued
        int from = -1;     // the snapshot continued from; -1: the series' first as above
        std::map<std::string, std::string> keys = {};  // of the continuation's deck
        // The first run ends by its step limit at the step that wrote the
        // snapshot, as a kill right after it would leave it: where a kill
        // between snapshots cannot be timed, a step or two apart.
        bool stopped = false;
    };
    // The process grids: 4 processes make 1 x 2 x 2 (x, y, z), 2 processes
    // 1 x 1 x 2 unless the deck says otherwise.
    const std::map<std::string, std::string> z_count_only{{"nprocx", "1"}, {"nprocy", "2"}, {"nprocz", "1"}};
    const Case cases[] = {{"same process count", &closed(), 4, false},
                          {"killed twice", &closed(), 4, true},
                          {"two processes", &closed(), 2, false},
                          {"top open, same process count", &top, 4, false},
                          {"top open, one process", &top, 1, false},
                          {"every face open, same process count", &every, 4, false},
                          {"every face open, two processes", &every, 2, false},
                          {"stretched periodic, from 0001", &stretched(), 4, false, 1, {}, true},
                          {"stretched periodic, from 0002, one process", &stretched(), 1, false, 2, {}, true},
                          {"inexact widths, from 0002", &inexact_widths(), 4, false, 2, {}, true},
                          {"inexact widths, from 0004, another z count only", &inexact_widths(), 2, false, 4,
                           z_count_only, true},
                          {"files owed", &owed(), 4, false, 2, {}, true}};
    std::vector<std::function<RunResult()>> runs;
    std::vector<fs::path> dirs;
    std::vector<int> froms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::map<int, long>& at = steps.at(c.series->name);
        const int from = c.from >= 0 ? c.from : first.at(c.series->name);
        ASSERT_LT(from + 1, static_cast<int>(at.size()));
        if (!c.stopped) ASSERT_NE(at.at(from) % 6, 0);
        froms.push_back(c.second_kill ? second : from);
        auto dir = copy_of_atmosphere(*c.series, "killed");
        dirs.push_back(dir);
        runs.push_back([=, &at] {
            const Series& s = *c.series;
            if (c.stopped) {
                auto r = run_quor3d(dir, 4, run_deck(s, 0, {{"nsteps", std::to_string(at.at(from))}}));
                if (r.status != 0) return r;
            } else {
                kill_between_snapshots(dir, 4, run_deck(s, 0), from, at.at(from + 1));
            }
            if (c.second_kill) {
                kill_between_snapshots(dir, c.processes, run_deck(s, from), second, at.at(second + 1));
                return run_quor3d(dir, c.processes, run_deck(s, second, c.keys));
            }
            return run_quor3d(dir, c.processes, run_deck(s, from, c.keys));
        });
    }
    const auto results = run_concurrently(runs, 3);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const RunResult& r = results[i];
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const int from = froms[i];
        EXPECT_NE(r.out.find(" Restart from Data/" + number(from, ".qqqd") + ": continued exactly from step " +
                             std::to_string(steps.at(c.series->name).at(from)) + " with its companion Data/" +
                             number(from, ".resume") + "\n"),
                  std::string::npos)
            << r.out;
        const fs::path data = dirs[i] / "Data";
        expect_same_run(*c.series, data, c.processes == 4);
        EXPECT_EQ(entries(data / "observables.log"), entries(uninterrupted(*c.series) / "Data" / "observables.log"));
    }
}

// A snapshot without its companion (copied, or written before there were
// companions) is continued from the snapshot alone, and the run says so
// once; a companion of another run does not pass for its own.
TEST(Continuation, SnapshotWithoutItsCompanionSaysSo)
{
    auto dir = copy_of_atmosphere(closed(), "no-companion");
    const fs::path data = dir / "Data", reference = uninterrupted() / "Data";
    fs::copy_file(reference / "0003.qqqd", data / "0003.qqqd");
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"missing", [] {}},
        {"another snapshot's", [&] { fs::copy_file(reference / "0004.resume", data / "0003.resume"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(data / "0003.resume");
        remove_snapshots_after(data, 3);  // the case before wrote 0004
        c.prepare();
        auto r = run_quor3d(dir, 2, deck(closed(), {{"restart", "T"}, {"restart_snapshot", "3"}, {"nsteps", "0"}}));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string note = " Restart from Data/0003.qqqd: no companion Data/0003.resume matches it; continued "
                                 "from the snapshot alone, so results differ from an uninterrupted run in the last digits";
        int said = 0;
        for (const auto& l : split_lines(r.out)) said += l == note ? 1 : 0;
        EXPECT_EQ(said, 1) << r.out;
        const auto log = read_lines(data / "quor3d.dat");
        EXPECT_NE(std::find(log.begin(), log.end(), note), log.end());
    }
}

// Beyond open faces the companion alone keeps the far field the faces draw
// on; without it the continuation starts from the snapshot's field and
// energy continued outward, and must still run to its end near the run it
// continues (the far field it rebuilds is not the run's to the last digit).
TEST(Continuation, WithoutItsCompanionOpenFacesRunOn)
{
    const Series every = open_faces("every face open, damped", true, true);
    const std::map<int, long> at = snapshot_steps(every);
    struct Case {
        const char* name;
        int from;
        int processes;
    };
    // From 0001 the far field's field alone stops the run; from 0003 also
    // the floor-level energy of the lower side faces' ghost cells.
    const Case cases[] = {{"from 0001, two processes", 1, 2}, {"from 0003", 3, 4}};
    std::vector<std::function<RunResult()>> runs;
    std::vector<fs::path> dirs;
    for (const Case& c : cases) {
        ASSERT_LT(c.from + 1, static_cast<int>(at.size()));
        auto dir = copy_of_atmosphere(every, "no-companion-open");
        dirs.push_back(dir);
        runs.push_back([=, &at, &every] {
            auto r = run_quor3d(dir, 4, run_deck(every, 0, {{"nsteps", std::to_string(at.at(c.from))}}));
            if (r.status != 0) return r;
            fs::remove(dir / "Data" / number(c.from, ".resume"));
            return run_quor3d(dir, c.processes, run_deck(every, c.from));
        });
    }
    const auto results = run_concurrently(runs, 2);
    const auto expected = records(uninterrupted(every) / "Data" / "en.dat");
    const auto total = [](const Record& r) { return r.v[2] + r.v[3] + r.v[4]; };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const RunResult& r = results[i];
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("no companion Data/" + number(cases[i].from, ".resume") + " matches it"), std::string::npos)
            << r.out;
        const fs::path data = dirs[i] / "Data";
        for (int n = cases[i].from + 1; n < static_cast<int>(at.size()); ++n)
            EXPECT_TRUE(fs::exists(data / number(n, ".qqqd"))) << n;
        const auto given = records(data / "en.dat");
        ASSERT_FALSE(given.empty());
        for (const Record& g : given)
            for (double v : g.v) ASSERT_TRUE(std::isfinite(v));
        EXPECT_NEAR(given.back().v[0], expected.back().v[0], 0.5);
        EXPECT_NEAR(total(given.back()), total(expected.back()), 0.01 * total(expected.back()));
    }
}
