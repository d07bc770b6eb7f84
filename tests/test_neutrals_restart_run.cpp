// Restarts of runs with the neutral fraction, run end to end: the energy a
// restart restores is the energy the run held, whether the restart adds the
// flux tube or continues a tube run without its companion.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "run_support.hpp"
#include "strings.hpp"

using namespace quor3d_test;

namespace {

constexpr double gamma_ = 1.6666666666666667;  // the example deck's

struct Record {
    double time, energy_int;
};

std::vector<Record> energy_history(const fs::path& data)
{
    const auto bytes = read_bytes(data / "en.dat");
    std::vector<Record> records;
    for (std::size_t at = 8; at + 64 <= bytes.size(); at += 64) {
        double values[8];
        std::memcpy(values, bytes.data() + at, sizeof values);
        records.push_back({values[0], values[4]});
    }
    return records;
}

// The time and the global node coordinates of a snapshot's header.
struct Grid {
    double time = 0.0;
    std::vector<double> nodes[3];
};

Grid snapshot_grid(const fs::path& file)
{
    const auto bytes = read_bytes(file);
    int cells[3];
    Grid g;
    std::memcpy(cells, bytes.data(), sizeof cells);
    std::memcpy(&g.time, bytes.data() + 16, 8);
    std::size_t at = 24;
    for (int d = 0; d < 3; ++d) {
        g.nodes[d].resize(cells[d] + 1);
        std::memcpy(g.nodes[d].data(), bytes.data() + at, 8 * g.nodes[d].size());
        at += 8 * g.nodes[d].size();
    }
    return g;
}

// Internal energy the tube takes out of the interior cells: its pressure
// deficit over (gamma - 1), times the cell volume.
double tube_deficit(const Grid& g)
{
    double sum = 0.0;
    const auto& x = g.nodes[0];
    const auto& y = g.nodes[1];
    const auto& z = g.nodes[2];
    for (std::size_t k = 1; k < z.size(); ++k)
        for (std::size_t j = 1; j < y.size(); ++j)
            for (std::size_t i = 1; i < x.size(); ++i) {
                const double xc = 0.5 * (x[i] + x[i - 1]), hc = 0.5 * (z[k] + z[k - 1]) + 20.0;
                const double rc2 = xc * xc + hc * hc;
                const double dp = 24.5 * std::exp(-2.0 * rc2 / 12.25) * (0.09 * rc2 + 0.44875);
                sum += dp / (gamma_ - 1.0) * (x[i] - x[i - 1]) * (y[j] - y[j - 1]) * (z[k] - z[k - 1]);
            }
    return sum;
}

std::string text_of(double v)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

const Record* record_at(const std::vector<Record>& records, double time)
{
    for (const Record& r : records)
        if (r.time == time) return &r;
    return nullptr;
}

}  // namespace

// A fresh run, the tube added from one of its snapshots, the tube run
// continued from its first snapshot with the companion gone. Outside the
// tube the restart keeps the internal energy of the snapshot's time, and the
// continuation's first record holds the energy of the run it continues: the
// bisection that set the neutral fraction leaves 1e-8 in the temperature.
TEST(NeutralsRestart, KeepsTheInternalEnergyOfTheRunItContinues)
{
    struct Case {
        const char* label;
        const char* include_neutrals;
        const char* partially_ionized;
        int processes;
        int tube_from;
    };
    const Case cases[] = {
        {"neutrals", "T", "F", 2, 1},
        {"partial ionisation alone", "F", "T", 4, 1},
        {"neutrals on 8 processes", "T", "F", 8, 1},
        // Written before the neutral fraction is first computed.
        {"neutrals from the first snapshot", "T", "F", 2, 0},
        {"fully ionised", "F", "F", 2, 1},
    };
    constexpr double tolerance = 1e-8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto deck = [&](std::map<std::string, std::string> keys) {
            keys.insert({{"include_neutrals", c.include_neutrals}, {"partially_ionized", c.partially_ionized}});
            return deck_with(keys);
        };
        const fs::path dir = fresh_dir("neutrals-restart");
        const fs::path data = dir / "Data";
        auto r = run_quor3d(dir, c.processes, deck({{"t_end", "1.0"}, {"dt_snapshots", "0.5"}}));
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        const fs::path tube_snapshot = data / (strings::four_digits(c.tube_from) + ".qqqd");
        const Grid grid = snapshot_grid(tube_snapshot);
        const std::string t_end = text_of(grid.time + 0.5);
        // A restart may not leave later snapshots of the run behind it.
        remove_snapshots_after(data, c.tube_from);
        r = run_quor3d(dir, c.processes,
                       deck({{"restart", "T"}, {"restart_snapshot", std::to_string(c.tube_from)}, {"t_end", t_end},
                             {"dt_snapshots", "0.25"}}));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_NE(r.out.find("the flux tube is added"), std::string::npos) << r.out;

        const auto tube_run = energy_history(data);
        std::size_t restart = 1;
        while (restart < tube_run.size() && tube_run[restart].time != tube_run[restart - 1].time) ++restart;
        ASSERT_LT(restart, tube_run.size()) << "no restart record";
        ASSERT_EQ(tube_run[restart].time, grid.time);
        const double held = tube_run[restart - 1].energy_int;
        EXPECT_NEAR(tube_run[restart].energy_int + tube_deficit(grid), held, tolerance * held);

        const int next = c.tube_from + 1;
        const double next_time = snapshot_grid(data / (strings::four_digits(next) + ".qqqd")).time;
        const Record* uninterrupted = record_at(tube_run, next_time);
        ASSERT_NE(uninterrupted, nullptr);
        const fs::path again = fresh_dir("neutrals-continue");
        fs::copy(dir, again, fs::copy_options::recursive);
        remove_snapshots_after(again / "Data", next);
        fs::remove(again / "Data" / (strings::four_digits(next) + ".resume"));
        r = run_quor3d(again, c.processes,
                       deck({{"restart", "T"}, {"restart_snapshot", std::to_string(next)}, {"t_end", t_end},
                             {"nsteps", "0"}}));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto continued = energy_history(again / "Data");
        ASSERT_FALSE(continued.empty());
        EXPECT_EQ(continued.back().time, next_time);
        EXPECT_NEAR(continued.back().energy_int, uninterrupted->energy_int, tolerance * uninterrupted->energy_int);
    }
}
