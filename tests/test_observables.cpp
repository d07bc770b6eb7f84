// The synthetic observables on every process layout: the response index, the
// due times and numbering (also after a restart), the averages against sums
// formed here step by step, and the file and log read back byte by byte.
// Fields are functions of the global cell, so every layout must write the
// same numbers to the same places.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "layouts.hpp"
#include "observables.hpp"
#include "shared_data.hpp"
#include "state_support.hpp"

namespace {

namespace fs = std::filesystem;
using quor3d_test::describe;
using quor3d_test::process_layouts;
using quor3d_test::StateOptions;

constexpr double gamma_ = 5.0 / 3.0;

// A fresh folder for `label`, the same on every process; removed when the
// test program ends.
fs::path folder(const std::string& label)
{
    static long id = [] {
        long pid = ::getpid();
        MPI_Bcast(&pid, 1, MPI_LONG, 0, MPI_COMM_WORLD);
        return pid;
    }();
    static const fs::path root = fs::current_path() / ("observables-scratch-" + std::to_string(id));
    static const bool cleanup = [] {
        struct Remove : ::testing::Environment {
            void TearDown() override
            {
                std::error_code ec;
                if (sd::rank == 0) fs::remove_all(root, ec);
            }
        };
        ::testing::AddGlobalTestEnvironment(new Remove);
        return true;
    }();
    (void)cleanup;
    const fs::path dir = root / label;
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank == 0) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    return dir;
}

std::vector<unsigned char> bytes_of(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const fs::path& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

template <typename T>
T value_at(const std::vector<unsigned char>& bytes, std::size_t offset)
{
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

bool everywhere(bool ok)
{
    int local = ok ? 1 : 0, all = 0;
    MPI_Allreduce(&local, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    return all == 1;
}

// The state the observables read, as functions of the global cell (i, j, k),
// 1-based, and of the step s: densities near 1, energies over the whole
// response grid and beyond it, velocities of both signs at the cell's upper
// corner node.
struct Fields {
    static double rho(int i, int j, int k, int s) { return 1.0 + 0.01 * i + 0.02 * j + 0.03 * k + 0.1 * s; }
    static double energy(int i, int j, int k, int s)
    {
        const observables::ResponseGrid g = observables::response_grid(gamma_);
        const int n = (i + 3 * j + 7 * k + 5 * s) % 90;  // -> points -4..85 of the grid
        return std::pow(10.0, g.temp_min + (n - 4) * g.temp_span / 81.0);
    }
    static double vx(int i, int j, int k, int s) { return 0.5 * i - 0.25 * j + s; }
    static double vy(int i, int j, int k, int s) { return -0.125 * k + 0.5 * j - s; }
    static double vz(int i, int j, int k, int s) { return 0.0625 * (i + j + k) * (s % 2 == 0 ? 1 : -1); }
};

int global_index(int axis, int local)
{
    const int n[3] = {sd::nx, sd::ny, sd::nz};
    const int c[3] = {sd::coordinates[2], sd::coordinates[1], sd::coordinates[0]};
    return n[axis] * c[axis] + local;
}

void set_fields(int step)
{
    for (int k = 1; k <= sd::nz; ++k)
        for (int j = 1; j <= sd::ny; ++j)
            for (int i = 1; i <= sd::nx; ++i) {
                const int gi = global_index(0, i), gj = global_index(1, j), gk = global_index(2, k);
                sd::rho(i, j, k) = Fields::rho(gi, gj, gk, step);
                sd::energy(i, j, k) = Fields::energy(gi, gj, gk, step);
                sd::vx(i, j, k) = Fields::vx(gi, gj, gk, step);
                sd::vy(i, j, k) = Fields::vy(gi, gj, gk, step);
                sd::vz(i, j, k) = Fields::vz(gi, gj, gk, step);
            }
}

// Published responses at a few rows: 171, 195, 284.
struct PublishedRow {
    int k;
    double r[3];
};
constexpr PublishedRow published[] = {
    {1, {0, 0, 0}},
    {12, {0, 0, 0}},
    {13, {0, 0, 0.0002343467676412548}},
    {15, {0.0002014956431265444, 0, 0.0022278019798694865}},
    {17, {0.0012022741207290562, 0.00028148127768693387, 0.012908856639818509}},
    {41, {1.0, 0.31628665258918554, 0.22929315256404617}},
    {44, {0.2574791446036081, 0.9999999627205096, 0.291506563955121}},
    {47, {0.023523400776619657, 0.21578860232517402, 0.9999999872769006}},
    {69, {0.00045216450216450216, 0.005605132928535229, 0.0012846386221819783}},
    {81, {0.0002562064544897163, 0.00025922790720781923, 0.0008160252424256177}},
};

// The seven sums of one cell over the steps, formed as the module must.
struct CellSums {
    double t[3] = {0, 0, 0}, v[3] = {0, 0, 0}, w = 0;
};

void start(const StateOptions& o, const fs::path& dir, bool restart = false, double time = 0.0)
{
    quor3d_test::make_state(o);
    sd::data_dir = dir.string();
    sd::restart = restart;
    sd::time = time;
    set_fields(0);
    observables::obs_setup();
}

// Ends the module's life; afterwards every process's writes are in the files.
void finish()
{
    observables::obs_close();
    sd::restart = false;
    MPI_Barrier(MPI_COMM_WORLD);
}

struct ObsFile {
    std::vector<unsigned char> bytes;
    int n[3] = {0, 0, 0};
    std::size_t s = 0, cells = 0, data = 0;
    explicit ObsFile(const fs::path& file) : bytes(bytes_of(file))
    {
        if (bytes.size() < 24) return;
        for (int d = 0; d < 3; ++d) n[d] = value_at<std::int32_t>(bytes, 4 * d);
        s = static_cast<std::size_t>(n[0]) + n[1] + n[2];
        cells = static_cast<std::size_t>(n[0]) * n[1] * n[2];
        data = 48 + 8 * s;
    }
    double block(int b, int i, int j, int k) const
    {
        const std::size_t at = (i - 1) + static_cast<std::size_t>(n[0]) * ((j - 1) + static_cast<std::size_t>(n[1]) * (k - 1));
        return value_at<double>(bytes, data + 8 * (b * cells + at));
    }
};

}  // namespace

TEST(Observables, ResponseIndexAtTheEndsInTheMiddleAndOffTheGrid)
{
    const observables::ResponseGrid g = observables::response_grid(gamma_);
    EXPECT_NEAR(g.temp_min, std::log10(1.5e-4), 1e-13);  // log10(1e4 / 1e8 / (2/3))
    EXPECT_NEAR(g.temp_span, 4.0, 1e-13);
    const double lowest = 1.0e4 / 1.0e8 / (gamma_ - 1.0), highest = 1.0e8 / 1.0e8 / (gamma_ - 1.0);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double energy;
        int row;
    } cases[] = {
        {lowest, 1},
        {lowest * 1e-6, 1},
        {highest, 81},
        {highest * 1e6, 81},
        {std::pow(10.0, g.temp_min + 41.0 * g.temp_span / 81.0), 41},
        {std::pow(10.0, g.temp_min + 40.4 * g.temp_span / 81.0), 40},
        {std::pow(10.0, g.temp_min + 40.6 * g.temp_span / 81.0), 41},
        {std::pow(10.0, g.temp_min + 0.6 * g.temp_span / 81.0), 1},
        {std::pow(10.0, g.temp_min + 80.4 * g.temp_span / 81.0), 80},
        {0.0, 1},
        {-2.0, 1},
        {nan, 1},
        {inf, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(observables::response_index(c.energy, g), c.row) << c.energy;

    // Halves go away from zero: on a grid where the arithmetic is exact,
    // the middle of the grid (40.5) is row 41 and 39.5 is row 40.
    const observables::ResponseGrid exact{0.0, 162.0};
    EXPECT_EQ(observables::response_index(1e81, exact), 41);
    EXPECT_EQ(observables::response_index(1e79, exact), 40);
    EXPECT_EQ(observables::response_index(1e-1, exact), 1);  // -0.5 rounds to -1
}

TEST(Observables, ScheduleCountsFromTheStartTime)
{
    const struct {
        double start;
        int number;
        double next;
    } cases[] = {
        {0.0, 1, 5.0},      {4.99, 1, 5.0},     {5.0, 2, 10.0},         {12.3, 3, 15.0},
        {49999.9, 10000, 50000.0}, {50000.0, 10000, 50000.0}, {1e300, 10000, 50000.0},
    };
    for (const auto& c : cases) {
        const auto s = observables::schedule_from(c.start);
        EXPECT_EQ(s.number, c.number) << c.start;
        EXPECT_EQ(s.next_time, c.next) << c.start;
        EXPECT_EQ(s.previous_time, c.start) << c.start;
    }
    EXPECT_EQ(observables::observables_name(1).value_or(""), sd::data_dir + "/0001.q3d_obs");
    EXPECT_EQ(observables::observables_name(9999).value_or(""), sd::data_dir + "/9999.q3d_obs");
    EXPECT_FALSE(observables::observables_name(10000).has_value());
}

// Constant dt = 0.3 reaches 5.0 at step 17 (time 5.1): file 0001 then holds
// the averages over [0, 5.1] of the 17 steps, and the next due time is
// 10.0, not 10.1. Every block is checked at every cell against sums formed
// here, on every layout.
TEST(Observables, FirstFileAtStep17HoldsTheAveragesOfItsSteps)
{
    StateOptions o;
    o.cells = {16, 16, 24};  // at least two cells a process on every layout of up to 8
    o.domain = {-1, 1, 0, 3, -2, 2};
    o.gamma = gamma_;
    for (const auto& layout : process_layouts()) {
        o.procs = layout.procs;
        const fs::path dir = folder("cadence");
        start(o, dir);
        const fs::path first = dir / "0001.q3d_obs";
        int written_at = 0;
        for (int step = 1; step <= 17 && written_at == 0; ++step) {
            set_fields(step);
            sd::dt = 0.3;
            sd::time += sd::dt;
            observables::obs_store();
            MPI_Barrier(MPI_COMM_WORLD);
            if (fs::exists(first)) written_at = step;
        }
        EXPECT_EQ(written_at, 17) << describe(layout);
        EXPECT_EQ(observables::schedule.next_time, 10.0);
        EXPECT_EQ(observables::schedule.previous_time, sd::time);
        EXPECT_EQ(observables::schedule.number, 2);
        const double end_time = sd::time;
        finish();
        if (sd::rank != 0) continue;

        const ObsFile f(first);
        const int n[3] = {o.cells[0], o.cells[1], o.cells[2]};
        ASSERT_EQ(f.bytes.size(), 48 + 8 * (n[0] + n[1] + n[2]) + 56 * n[0] * n[1] * n[2]) << describe(layout);
        for (int d = 0; d < 3; ++d) EXPECT_EQ(f.n[d], n[d]);
        EXPECT_EQ(value_at<std::int32_t>(f.bytes, 12), 8);
        EXPECT_EQ(value_at<double>(f.bytes, 16), end_time);
        const quor3d::Array1* faces[3] = {&sd::xb_global, &sd::yb_global, &sd::zb_global};
        std::size_t at = 24;
        for (int d = 0; d < 3; ++d)
            for (int c = 1; c <= f.n[d]; ++c, at += 8) EXPECT_EQ(value_at<double>(f.bytes, at), (*faces[d])(c)) << d << c;
        for (; at < f.data; ++at) EXPECT_EQ(f.bytes[at], 0) << "unwritten byte " << at;

        const observables::ResponseGrid g = observables::response_grid(gamma_);
        bool blocks_match = true, rows_seen[82] = {};
        for (int k = 1; k <= n[2]; ++k)
            for (int j = 1; j <= n[1]; ++j)
                for (int i = 1; i <= n[0]; ++i) {
                    CellSums s;
                    for (int step = 1; step <= 17; ++step) {
                        const double r = Fields::rho(i, j, k, step);
                        const double w = 0.3 * (r * r);
                        const int row = observables::response_index(Fields::energy(i, j, k, step), g);
                        rows_seen[row] = true;
                        for (int c = 0; c < 3; ++c) s.t[c] += observables::response(c, row) * w;
                        s.v[0] += Fields::vx(i, j, k, step) * w;
                        s.v[1] += Fields::vy(i, j, k, step) * w;
                        s.v[2] += Fields::vz(i, j, k, step) * w;
                        s.w += w;
                    }
                    for (int c = 0; c < 3; ++c) blocks_match &= f.block(c, i, j, k) == s.t[c] / end_time;
                    for (int c = 0; c < 3; ++c) blocks_match &= f.block(3 + c, i, j, k) == s.v[c] / s.w;
                    blocks_match &= f.block(6, i, j, k) == s.w / end_time;
                }
        EXPECT_TRUE(blocks_match) << describe(layout);
        EXPECT_TRUE(rows_seen[1] && rows_seen[81]) << "the fields reach both ends of the grid";
    }
}

// The tables in use are the published ones, and a cell whose energy stays on
// one grid point gets its rows' responses times the time-averaged rho^2.
TEST(Observables, ResponseBlocksFollowThePublishedTable)
{
    for (const PublishedRow& p : published)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(observables::response(c, p.k), p.r[c]) << p.k << " " << c;

    StateOptions o;
    o.cells = {4, 4, 4};
    o.gamma = gamma_;
    const fs::path dir = folder("responses");
    start(o, dir);
    const observables::ResponseGrid g = observables::response_grid(gamma_);
    const auto row_of = [](int i, int j) { return published[(i + j) % 10].k; };
    for (int k = 1; k <= sd::nz; ++k)
        for (int j = 1; j <= sd::ny; ++j)
            for (int i = 1; i <= sd::nx; ++i) {
                sd::energy(i, j, k) = std::pow(10.0, g.temp_min + row_of(global_index(0, i), global_index(1, j)) * g.temp_span / 81.0);
                sd::rho(i, j, k) = 2.0;
            }
    sd::dt = 8.0;
    sd::time = 8.0;
    observables::obs_store();
    finish();
    if (sd::rank != 0) return;
    const ObsFile f(dir / "0001.q3d_obs");
    ASSERT_EQ(f.bytes.size(), 48 + 8 * 12 + 56 * 64);
    for (int k = 1; k <= 4; ++k)
        for (int j = 1; j <= 4; ++j)
            for (int i = 1; i <= 4; ++i) {
                const PublishedRow& p = published[(i + j) % 10];
                for (int c = 0; c < 3; ++c) EXPECT_EQ(f.block(c, i, j, k), p.r[c] * 32.0 / 8.0) << p.k;
                EXPECT_EQ(f.block(6, i, j, k), 4.0);
            }
}

// A step that carries time past two due times writes one file; the next
// step writes the next, covering that step alone, since every sum is zero
// after a file.
TEST(Observables, AStepPastTwoDueTimesWritesOneFileAndTheNextStepTheNext)
{
    StateOptions o;
    o.cells = {4, 4, 4};
    o.gamma = gamma_;
    const fs::path dir = folder("catch-up");
    start(o, dir);
    const double steps[3][2] = {{4.0, 4.0}, {11.0, 7.0}, {11.5, 0.5}};  // time, dt
    for (int s = 0; s < 3; ++s) {
        set_fields(s + 1);
        sd::time = steps[s][0];
        sd::dt = steps[s][1];
        observables::obs_store();
        MPI_Barrier(MPI_COMM_WORLD);
        EXPECT_EQ(fs::exists(dir / "0001.q3d_obs"), s >= 1) << s;
        EXPECT_EQ(fs::exists(dir / "0002.q3d_obs"), s >= 2) << s;
    }
    EXPECT_EQ(observables::schedule.next_time, 15.0);
    EXPECT_EQ(observables::schedule.number, 3);
    finish();
    if (sd::rank != 0) return;
    EXPECT_FALSE(fs::exists(dir / "0003.q3d_obs"));
    const ObsFile first(dir / "0001.q3d_obs"), second(dir / "0002.q3d_obs");
    EXPECT_EQ(value_at<double>(first.bytes, 16), 11.0);
    EXPECT_EQ(value_at<double>(second.bytes, 16), 11.5);
    for (int k = 1; k <= 4; ++k)
        for (int j = 1; j <= 4; ++j)
            for (int i = 1; i <= 4; ++i) {
                const double r1 = Fields::rho(i, j, k, 1), r2 = Fields::rho(i, j, k, 2), r3 = Fields::rho(i, j, k, 3);
                const double w1 = 4.0 * (r1 * r1), w2 = 7.0 * (r2 * r2), w3 = 0.5 * (r3 * r3);
                EXPECT_EQ(first.block(6, i, j, k), (w1 + w2) / 11.0);
                EXPECT_EQ(first.block(3, i, j, k),
                          (Fields::vx(i, j, k, 1) * w1 + Fields::vx(i, j, k, 2) * w2) / (w1 + w2));
                EXPECT_EQ(second.block(6, i, j, k), w3 / 0.5);
                EXPECT_EQ(second.block(3, i, j, k), Fields::vx(i, j, k, 3) * w3 / w3);
                EXPECT_EQ(second.block(5, i, j, k), Fields::vz(i, j, k, 3) * w3 / w3);
            }
}

// The log: the header with process 0's mean temperature, then one record
// per file. An existing file of a file's name is replaced, not kept in part.
TEST(Observables, LogHeaderAndRecordsAndReplacedFiles)
{
    StateOptions o;
    o.cells = {4, 4, 4};
    o.gamma = gamma_;
    const fs::path dir = folder("log");
    if (sd::rank == 0) {
        std::ofstream old(dir / "0001.q3d_obs", std::ios::binary);
        old << std::string(100000, 'x');  // longer than the new file
    }
    MPI_Barrier(MPI_COMM_WORLD);
    start(o, dir);
    double local = 0.0;
    for (int k = 1; k <= sd::nz; ++k)
        for (int j = 1; j <= sd::ny; ++j)
            for (int i = 1; i <= sd::nx; ++i) local += (gamma_ - 1.0) * sd::energy(i, j, k);
    const double mean = local / (sd::nx * sd::ny * sd::nz) * 1.0e8;
    sd::dt = 5.25;
    sd::time = 5.25;
    observables::obs_store();
    finish();
    if (sd::rank != 0) return;

    EXPECT_EQ(fs::file_size(dir / "0001.q3d_obs"), 48u + 8 * 12 + 56 * 64);
    const auto log = lines_of(dir / "observables.log");
    ASSERT_EQ(log.size(), 15u);
    const std::vector<std::string> fixed = {" Observables", " -----------", " ", " The following shows normalised and SI"};
    for (std::size_t r = 0; r < fixed.size(); ++r) EXPECT_EQ(log[r], fixed[r]);
    EXPECT_EQ(log[4].rfind(" Normalising temperature (t0) = ", 0), 0u) << log[4];
    EXPECT_EQ(std::stod(log[4].substr(32)), 1.0e8);
    EXPECT_EQ(log[5], " ");
    ASSERT_EQ(log[6].rfind(" Initial average temp: ", 0), 0u) << log[6];
    EXPECT_EQ(std::stod(log[6].substr(23)), mean);
    EXPECT_EQ(log[6].substr(log[6].size() - 7), " Kelvin");
    EXPECT_EQ(log[7], " ");
    const struct {
        const char* label;
        double kelvin;
    } ranges[] = {{" Trace 171 range from: ", 4.0e5}, {"                   to: ", 1.5e6},
                  {" Trace 195 range from: ", 9.0e5}, {"                   to: ", 2.5e6},
                  {" Trace 284 range from: ", 1.0e6}, {"                   to: ", 5.0e6}};
    for (int r = 0; r < 6; ++r) {
        const std::string& line = log[8 + r];
        ASSERT_EQ(line.rfind(ranges[r].label, 0), 0u) << line;
        std::size_t used = 0;
        const double normalised = std::stod(line.substr(23), &used);
        EXPECT_EQ(normalised, ranges[r].kelvin / (gamma_ - 1.0) / 1.0e8) << line;
        const std::string rest = line.substr(23 + used);
        ASSERT_EQ(rest.rfind(" ( ", 0), 0u) << line;
        EXPECT_NEAR(std::stod(rest.substr(3)), ranges[r].kelvin, 1e-6 * ranges[r].kelvin) << line;
        EXPECT_EQ(rest.substr(rest.size() - 3), " K)") << line;
    }
    EXPECT_EQ(log[14], " Time:  5.25 Snapnum: 1");
}

// A restart counts from its own start: the interval starts at the restart
// time, the first file is the one due next and takes the number that
// follows the due times already passed, and the log goes on after the
// earlier run's lines.
TEST(Observables, RestartContinuesTheNumberingAndTheLog)
{
    StateOptions o;
    o.cells = {4, 4, 4};
    o.gamma = gamma_;
    const fs::path dir = folder("restart");
    if (sd::rank == 0) std::ofstream(dir / "observables.log") << " the earlier run\n";
    MPI_Barrier(MPI_COMM_WORLD);
    start(o, dir, true, 12.3);
    EXPECT_EQ(observables::schedule.number, 3);
    EXPECT_EQ(observables::schedule.next_time, 15.0);
    const double steps[2] = {14.0, 15.1};
    for (double t : steps) {
        sd::dt = t - sd::time;
        sd::time = t;
        observables::obs_store();
    }
    finish();
    if (sd::rank != 0) return;
    for (const char* absent : {"0001.q3d_obs", "0002.q3d_obs", "0004.q3d_obs"}) EXPECT_FALSE(fs::exists(dir / absent));
    const ObsFile f(dir / "0003.q3d_obs");
    ASSERT_EQ(f.bytes.size(), 48u + 8 * 12 + 56 * 64);
    const double r = Fields::rho(1, 1, 1, 0);
    const double w = (14.0 - 12.3) * (r * r) + (15.1 - 14.0) * (r * r);
    EXPECT_EQ(f.block(6, 1, 1, 1), w / (15.1 - 12.3));
    const auto log = lines_of(dir / "observables.log");
    ASSERT_EQ(log.size(), 16u);
    EXPECT_EQ(log[0], " the earlier run");
    EXPECT_EQ(log[1], " Observables");
    EXPECT_EQ(log[15], " Time:  15.1 Snapnum: 3");
}
