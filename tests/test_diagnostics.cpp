// The time step, the energy totals, the snapshot file and the output driver,
// on every process layout. Fields hold functions of the global index, so
// every layout must give the same file bytes and the same numbers; the
// files are read back here byte by byte, from the layout's own offsets.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "constants.hpp"
#include "diagnostics.hpp"
#include "layouts.hpp"
#include "quor3d.hpp"
#include "run_files.hpp"
#include "setup.hpp"
#include "snapshot.hpp"
#include "shared_data.hpp"
#include "state_support.hpp"
#include "timestep.hpp"

namespace {

namespace fs = std::filesystem;
using quor3d::Array3;
using quor3d_test::describe;
using quor3d_test::process_layouts;

using quor3d_test::world_size;

// An empty folder, the same on every process and unique to this run; the
// whole tree is removed when the run ends.
fs::path scratch_root()
{
    // The lambda runs once per process, at the first call, and broadcasts inside it. All processes
    // must therefore make that first call together, or the broadcast waits for the ones that are
    // missing.
    static const fs::path root = [] {
        int rank = 0;
        long id = ::getpid();
        MPI_Comm_rank(MPI_COMM_WORLD, &rank);
        // The process id differs on each rank, so rank 0's id replaces the others. Without this
        // every process would build its own folder name and look for the shared files in the wrong
        // place.
        MPI_Bcast(&id, 1, MPI_LONG, 0, MPI_COMM_WORLD);
        const fs::path r = fs::current_path() / ("diagnostics-scratch-" + std::to_string(id));
        // TearDown deletes the tree on the owning rank alone. The error code overload keeps a
        // failed removal from throwing at the end of the run. GoogleTest takes ownership of the
        // registered object, so nothing here deletes it.
        struct Cleanup : ::testing::Environment {
            fs::path dir;
            bool owner;
            Cleanup(fs::path d, bool o) : dir(std::move(d)), owner(o) {}
            void TearDown() override
            {
                std::error_code ec;
                if (owner) fs::remove_all(dir, ec);
            }
        };
        ::testing::AddGlobalTestEnvironment(new Cleanup(r, rank == 0));
        return r;
    }();
    return root;
}

// Gives one test its own empty subfolder and returns the same path on every process. Rank 0 does
// the disk work and the others wait, so this is a collective call and has to stand outside any
// test on the rank.
fs::path scratch(const std::string& label)
{
    const fs::path dir = scratch_root() / label;
    if (sd::rank == 0) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir, ec);
    }
    // Holds the other ranks until the folder has been emptied and made again; otherwise one of
    // them could create a file that rank 0 then removes.
    MPI_Barrier(MPI_COMM_WORLD);
    return dir;
}

// A file that cannot be opened gives an empty vector, not an error, so callers check the size
// before they look at single values.
std::vector<unsigned char> read_file(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A newline at the end of the file adds no empty last line, and a missing file gives an empty
// list, which then fails the comparison with the expected lines.
std::vector<std::string> read_lines(const fs::path& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Reads a T from a raw byte offset in the machine's own byte order. Copying avoids treating the
// byte buffer as an array of T. The offset is not checked against the size, so the caller must
// have asserted the length first.
template <typename T>
T at(const std::vector<unsigned char>& bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// True when the smallest and largest value over all processes have the same bits, which is
// stricter than a tolerance. Both reductions are collective, so every process must call this, and
// it cannot be moved into a block that only rank 0 runs.
bool same_everywhere(double value)
{
    double lo = 0.0, hi = 0.0;
    MPI_Allreduce(&value, &lo, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
    MPI_Allreduce(&value, &hi, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return std::memcmp(&lo, &hi, sizeof lo) == 0;
}

// Global index of local index i along axis d (0 x, 1 y, 2 z).
int global(int d, int i)
{
    // The process coordinates are stored in the order z, y, x, so they are reversed here to match
    // the axis number d. With 8 cells per block, local index 1 in the second block along x is 8 *
    // 1 + 1 = 9, and local index 0 there is 8, the same plane as index 8 of the block below.
    const int n[3] = {sd::nx, sd::ny, sd::nz};
    const int c[3] = {sd::coordinates[2], sd::coordinates[1], sd::coordinates[0]};
    return n[d] * c[d] + i;
}

// Sets every element of `a`, ghosts included, to f(global i, j, k).
void fill_global(Array3& a, const std::function<double(int, int, int)>& f)
{
    // Ghost elements get the value that their owner holds for the same global index, so no halo
    // exchange is needed afterwards. At the edges of the domain f is also called with negative
    // indices and with indices beyond the last cell, and has to accept them.
    for (int k = a.lower(2); k <= a.upper(2); ++k)
        for (int j = a.lower(1); j <= a.upper(1); ++j)
            for (int i = a.lower(0); i <= a.upper(0); ++i) a(i, j, k) = f(global(0, i), global(1, j), global(2, k));
}

// Every array the snapshot stores, in block order except that block 2 is
// formed from energy and xi_n.
std::vector<Array3*> snapshot_sources()
{
    // The position in this list is the tag given to tagged(), and block b of the file is expected
    // to carry tag b - 1. Reordering the list means changing expected_snapshot as well.
    return {&sd::rho, &sd::energy, &sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz,
            &sd::parallel_current, &sd::perp_current, &sd::eta_perp};
}

// Exactly representable and different for every array and global index.
double tagged(int array, int i, int j, int k) { return 1.0e6 * (array + 1) + i + 100.0 * j + 10000.0 * k; }
// Yields 0, 0.125, 0.25 or 0.375, all exact in binary. The remainder of a negative number is
// negative in C++, so 300 is added for the ghost indices: (-1, -1, -1) gives 294 % 4 = 2 and a
// share of 0.25.
double neutral_share(int i, int j, int k) { return 0.125 * ((i + 2 * j + 3 * k + 300) % 4); }

// --- snapshot file -----------------------------------------------------------

TEST(Snapshot, NamesHoldFourDigitsOnly)
{
    sd::data_dir = "out";
    const struct {
        int number;
        const char* name;
    } cases[] = {{0, "out/0000.qqqd"}, {37, "out/0037.qqqd"}, {9999, "out/9999.qqqd"}, {10000, nullptr}, {-1, nullptr}};
    for (const auto& c : cases) {
        // A null name in the table stands for a number that must give no name at all. For the
        // others, value_or turns a missing name into a failed comparison instead of an exception.
        const auto name = snapshot::snapshot_name(c.number);
        if (c.name == nullptr)
            EXPECT_FALSE(name.has_value()) << c.number;
        else
            EXPECT_EQ(name.value_or(""), c.name);
    }
}

// Sets local index 0 along every axis where this block has a block below.
void poison_shared_lower_planes(Array3& a, double value)
{
    // Local index 0 of an upper block is the same global plane as index n of the block below, so
    // two processes hold a copy of it. Blocks at the lower edge of the domain keep their index 0,
    // because no other block can supply that plane.
    const int c[3] = {sd::coordinates[2], sd::coordinates[1], sd::coordinates[0]};
    for (int k = a.lower(2); k <= a.upper(2); ++k)
        for (int j = a.lower(1); j <= a.upper(1); ++j)
            for (int i = a.lower(0); i <= a.upper(0); ++i)
                if ((c[0] > 0 && i == 0) || (c[1] > 0 && j == 0) || (c[2] > 0 && k == 0)) a(i, j, k) = value;
}

// The file a single writer would produce, built from the layout's offsets.
std::vector<unsigned char> expected_snapshot(double time, double ionise_pot)
{
    // The layout is four 32-bit integers, the time at byte 16, the three lists of n + 1 cell edges
    // from byte 24, then eleven blocks of P doubles. The edges take 8 * (nxg + nyg + nzg + 3)
    // bytes, so the blocks start at D = 48 + 8 * (nxg + nyg + nzg), which is 624 for 16 x 24 x 32
    // cells.
    const int nxg = sd::nx_global, nyg = sd::ny_global, nzg = sd::nz_global;
    const std::size_t P = static_cast<std::size_t>(nxg + 1) * (nyg + 1) * (nzg + 1);
    const std::size_t D = 48 + 8 * static_cast<std::size_t>(nxg + nyg + nzg);
    std::vector<unsigned char> bytes(D + 88 * P);
    // The type of the argument decides how many bytes are written, which is why the integers below
    // are converted explicitly to 32 bits.
    auto put = [&](std::size_t offset, auto value) { std::memcpy(bytes.data() + offset, &value, sizeof value); };
    put(0, std::int32_t(nxg));
    put(4, std::int32_t(nyg));
    put(8, std::int32_t(nzg));
    put(12, std::int32_t(8));
    put(16, time);
    for (int i = 0; i <= nxg; ++i) put(24 + 8 * i, sd::xb_global(i));
    // The x edges end at 24 + 8 * (nxg + 1) = 32 + 8 * nxg, where the y edges begin; their own nyg
    // + 1 values move the z edges on to 40 + 8 * (nxg + nyg).
    for (int j = 0; j <= nyg; ++j) put(32 + 8 * nxg + 8 * j, sd::yb_global(j));
    for (int k = 0; k <= nzg; ++k) put(40 + 8 * (nxg + nyg) + 8 * k, sd::zb_global(k));
    const double f = 2.0 * (sd::gamma - 1.0);
    for (int b = 1; b <= 11; ++b)
        for (int K = 0; K <= nzg; ++K)
            for (int J = 0; J <= nyg; ++J)
                for (int I = 0; I <= nxg; ++I) {
                    double v = tagged(b - 1, I, J, K);
                    // Block 2 is the one derived quantity, computed from the tagged energy and the
                    // neutral share. The result is compared byte for byte with the file, so
                    // regrouping this expression could change the last bit and fail the test.
                    if (b == 2) {
                        const double xi = neutral_share(I, J, K);
                        v = (v - (1.0 - xi) * ionise_pot) * f / (2.0 - xi);
                    }
                    // The x index runs fastest, then y, then z. At the far corner I + (nxg + 1) *
                    // (J + (nyg + 1) * K) is P - 1, so the last element of block 6 is number 6 * P
                    // - 1 counted from D.
                    put(D + 8 * ((b - 1) * P + I + (nxg + 1) * (J + (nyg + 1) * static_cast<std::size_t>(K))), v);
                }
    return bytes;
}

// For each process layout the fields are filled from global indices, the planes that two blocks
// share are spoiled on the upper side, and a longer junk file is put in place. Rank 0 then
// compares the result with the bytes built by expected_snapshot, so any dependence on the layout
// shows as a differing byte.
TEST(Snapshot, EveryLayoutWritesTheSameBytesOverALongerOldFile)
{
    const fs::path dir = scratch("layout");
    for (const auto& layout : process_layouts()) {
        quor3d_test::StateOptions o;
        // Three different cell counts make exchanged axes visible; in a cube, a mix-up of nx and
        // ny could leave the size and the offsets unchanged.
        o.cells = {16, 24, 32};
        o.procs = layout.procs;
        o.domain = {-1.0, 1.0, 0.0, 3.0, -5.0, 5.0};
        o.stretch = {false, false, true};
        quor3d_test::make_state(o);
        const std::string where = describe(layout);
        sd::data_dir = dir.string();
        sd::time = 1.25;
        sd::ionise_pot = 0.25;  // zero in runs; here it shows where the formula takes it
        const auto sources = snapshot_sources();
        // The lambda takes a by value, so each array keeps its own tag. A block written from the
        // wrong array then differs from the expected one by a multiple of a million.
        for (std::size_t a = 0; a < sources.size(); ++a)
            fill_global(*sources[a], [a](int i, int j, int k) { return tagged(static_cast<int>(a), i, j, k); });
        fill_global(sd::xi_n, neutral_share);
        // A plane shared with the block below holds the lower block's value
        // after a halo exchange; a stale upper copy must not reach the file.
        auto sources_and_xi = sources;
        // The neutral share has to be spoiled too, because block 2 is computed from it and a stale
        // copy would show up there.
        sources_and_xi.push_back(&sd::xi_n);
        for (Array3* a : sources_and_xi) poison_shared_lower_planes(*a, -7.0);

        const fs::path file = dir / "0042.qqqd";
        const std::size_t P = static_cast<std::size_t>(17) * 25 * 33;
        const std::size_t D = 48 + 8 * (16 + 24 + 32);
        ASSERT_EQ(sd::initialdisp, static_cast<std::int64_t>(D));
        if (sd::rank == 0) {
            std::ofstream old(file, std::ios::binary);
            // The junk is 4096 bytes longer than a correct file, so a writer that overwrites
            // without cutting the old file leaves a tail, which the size check below catches.
            const std::vector<char> junk(D + 88 * P + 4096, '\x5a');
            old.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        }
        ASSERT_TRUE(snapshot::write_snapshot(42)) << where;

        if (sd::rank == 0) {
            const auto bytes = read_file(file);
            ASSERT_EQ(bytes.size(), D + 88 * P) << where;
            EXPECT_EQ(at<std::int32_t>(bytes, 0), 16);
            EXPECT_EQ(at<std::int32_t>(bytes, 4), 24);
            EXPECT_EQ(at<std::int32_t>(bytes, 8), 32);
            EXPECT_EQ(at<std::int32_t>(bytes, 12), 8);
            EXPECT_EQ(at<double>(bytes, 16), 1.25);
            EXPECT_EQ(at<double>(bytes, 24), -1.0);                    // xb_global(0)
            EXPECT_EQ(at<double>(bytes, 24 + 8 * 16), sd::xb_global(16));
            EXPECT_EQ(at<double>(bytes, 32 + 8 * 16), 0.0);            // yb_global(0)
            // The last z edge: 40 + 8 * (16 + 24) is the start of the z list, and 8 * 32 steps to
            // its final entry.
            EXPECT_EQ(at<double>(bytes, 40 + 8 * 40 + 8 * 32), sd::zb_global(32));
            // Block 1 at (0, 0, 0) is the ghost cell below the domain; block
            // 6 at the last element is bx of the far corner face.
            EXPECT_EQ(at<double>(bytes, D), tagged(0, 0, 0, 0));
            EXPECT_EQ(at<double>(bytes, D + 8 * (6 * P - 1)), tagged(5, 16, 24, 32));
            const auto expected = expected_snapshot(1.25, 0.25);
            // Searching for the first differing byte, rather than comparing whole vectors, lets
            // the failure message name the byte and its block. Block 0 there means the header; a
            // difference at D + 8 * P is reported as block 2.
            std::size_t first = 0;
            while (first < bytes.size() && bytes[first] == expected[first]) ++first;
            EXPECT_EQ(first, bytes.size()) << where << ": first differing byte " << first << " (block "
                                           << (first < D ? 0 : (first - D) / (8 * P) + 1) << ")";
        }
    }
}

// With xi_n 0, ionise_pot 0 and gamma 5/3, the block 2 formula gives 1.5 * (4/3) / 2 = 1 for
// energy 1.5. None of these three is set here, so the expected value rests on the state that
// make_state leaves.
TEST(Snapshot, TemperatureBlockOfAFullyIonisedGas)
{
    const fs::path dir = scratch("temperature");
    quor3d_test::StateOptions o;
    // Two cells per process along x let the same test run on any number of processes with a split
    // along x alone.
    o.cells = {2 * world_size(), 2, 2};
    o.procs = {world_size(), 1, 1};
    quor3d_test::make_state(o);
    sd::data_dir = dir.string();
    sd::energy.fill(1.5);
    ASSERT_TRUE(snapshot::write_snapshot(0));
    if (sd::rank == 0) {
        const auto bytes = read_file(dir / "0000.qqqd");
        const std::size_t P = static_cast<std::size_t>(2 * world_size() + 1) * 3 * 3;
        ASSERT_EQ(bytes.size(), sd::initialdisp + 88 * P);
        // Block 2 starts P doubles after the first block, hence the offset P + e.
        for (std::size_t e = 0; e < P; ++e) EXPECT_NEAR(at<double>(bytes, sd::initialdisp + 8 * (P + e)), 1.0, 1e-15);
    }
}

TEST(Snapshot, UnwritablePlaceIsReportedOnEveryProcess)
{
    const fs::path dir = scratch("unwritable");
    quor3d_test::make_state({});
    // Snapshot 3 would be named 0003.qqqd, so a folder of that name blocks the write even though
    // the data directory itself exists. The barrier after it makes sure the folder is there before
    // any process tries to write.
    if (sd::rank == 0) fs::create_directory(dir / "0003.qqqd");  // a directory in the file's place
    MPI_Barrier(MPI_COMM_WORLD);
    // Two separate causes of failure: a data directory that does not exist, and a target name
    // already taken by a folder. The expectation is checked on every rank, so a failure noticed by
    // one process alone would not pass.
    for (const fs::path& place : {dir / "missing", dir}) {
        sd::data_dir = place.string();
        EXPECT_FALSE(snapshot::write_snapshot(3)) << place;
    }
}

// --- energy totals -------------------------------------------------------------

struct Totals {
    // Magnetic, kinetic and internal energy, in the order in which energy_account takes its
    // arguments.
    double b, ke, in;
};

// The results are totals over all processes, so every process calls this, also where only rank 0
// uses the numbers later.
Totals account()
{
    Totals t{};
    diagnostics::energy_account(t.b, t.ke, t.in);
    return t;
}

void make_cube(const quor3d_test::Layout& layout)
{
    quor3d_test::StateOptions o;
    o.cells = {16, 16, 16};
    o.procs = layout.procs;
    quor3d_test::make_state(o);
}

TEST(EnergyTotals, UniformStatesGiveTheirVolumeIntegrals)
{
    // With these numbers each cell holds 0.5 * 2 * 2 * 0.8 * 0.3 = 0.48 of kinetic energy, and
    // 4096 cells give 1966.08. In the same way the internal energy is 0.42 * 4096 = 1720.32 and
    // the magnetic energy 0.975 * 4096 = 3993.6.
    const double c = 0.3, u = 2.0, b[3] = {0.5, -1.5, 2.0}, e = 1.75, r = 0.8;
    const double cells = 16.0 * 16 * 16;
    for (const auto& layout : process_layouts()) {
        make_cube(layout);
        sd::cv.fill(c);
        sd::rho.fill(r);
        sd::energy.fill(99.0);
        // Ghost cells of energy must not count; only interior cells do.
        for (int k = 1; k <= sd::nz; ++k)
            for (int j = 1; j <= sd::ny; ++j)
                for (int i = 1; i <= sd::nx; ++i) sd::energy(i, j, k) = e;
        // Only the x component is set; the expected kinetic energy counts vy and vz as zero and so
        // relies on make_state for them.
        sd::vx.fill(u);
        sd::bx.fill(b[0]);
        sd::by.fill(b[1]);
        sd::bz.fill(b[2]);
        const Totals t = account();
        const std::string where = describe(layout);
        EXPECT_NEAR(t.ke, 0.5 * u * u * r * c * cells, 1e-12 * t.ke) << where;
        EXPECT_NEAR(t.b, 0.5 * (b[0] * b[0] + b[1] * b[1] + b[2] * b[2]) * c * cells, 1e-12 * t.b) << where;
        EXPECT_NEAR(t.in, e * r * c * cells, 1e-12 * t.in) << where;
        // Each call returns the same answer on every process, so when one comparison is false all
        // processes skip the remaining ones together and the collective calls stay in step.
        EXPECT_TRUE(same_everywhere(t.ke) && same_everywhere(t.b) && same_everywhere(t.in)) << where;
    }
}

// Smooth but irregular functions of the global index.
double rho_at(int i, int j, int k) { return 1.0 + 0.3 * std::sin(0.7 * i + 1.1 * j - 0.4 * k); }
// Stays between 0.008 and 0.012, so every cell has a positive volume but no two neighbours need
// have the same one. A total that used the wrong cell's volume would come out different.
double cv_at(int i, int j, int k) { return 0.01 * (1.0 + 0.2 * std::cos(0.3 * i - 0.8 * j + 0.5 * k)); }
// The component number c shifts the phases, so the three components differ and using one of them
// twice or leaving one out changes the total.
double v_at(int c, int i, int j, int k) { return std::sin(0.2 * i + 0.5 * c) * std::cos(0.3 * j - 0.1 * k + c); }
double b_at(int c, int i, int j, int k) { return std::cos(0.45 * i - 0.2 * c) + 0.3 * std::sin(0.6 * j + 0.9 * k); }

// The totals of the whole domain, summed over global indices as one process
// holding everything would.
Totals global_totals(int n)
{
    Totals t{};
    for (int K = 1; K <= n; ++K)
        for (int J = 1; J <= n; ++J)
            for (int I = 1; I <= n; ++I) {
                // The field lives on the faces, and each component contributes the squares of its
                // two opposite faces of the cell. The factor 0.25 below is the usual one half
                // times the mean of the two, so a uniform field gives back 0.5 * b * b.
                const double sq = (b_at(0, I, J, K) * b_at(0, I, J, K) + b_at(0, I - 1, J, K) * b_at(0, I - 1, J, K) +
                                   b_at(1, I, J, K) * b_at(1, I, J, K) + b_at(1, I, J - 1, K) * b_at(1, I, J - 1, K) +
                                   b_at(2, I, J, K) * b_at(2, I, J, K) + b_at(2, I, J, K - 1) * b_at(2, I, J, K - 1));
                t.b += 0.25 * sq * cv_at(I, J, K);
                // The energy here must stay the same function as the one the test puts into
                // sd::energy, 2.0 + 0.1 * i.
                t.in += (2.0 + 0.1 * I) * rho_at(I, J, K) * cv_at(I, J, K);
            }
    // Velocities sit on the nodes 0 to n, one more than there are cells. A node on a domain face
    // counts half for each axis on which it is at the end, so a corner counts one eighth. For n =
    // 16 the weights along an axis add up to 15 + 2 * 0.5 = 16.
    auto weight = [n](int g) { return g == 0 || g == n ? 0.5 : 1.0; };
    for (int K = 0; K <= n; ++K)
        for (int J = 0; J <= n; ++J)
            for (int I = 0; I <= n; ++I) {
                // The mass at a node is the mean of density times volume over the eight cells that
                // meet there. At the domain edges these include cells 0 and n + 1, so the ghost
                // values of rho and cv enter the total.
                double mass = 0.0;
                for (int dk = 0; dk < 2; ++dk)
                    for (int dj = 0; dj < 2; ++dj)
                        for (int di = 0; di < 2; ++di)
                            mass += rho_at(I + di, J + dj, K + dk) * cv_at(I + di, J + dj, K + dk) / 8.0;
                double v2 = 0.0;
                for (int c = 0; c < 3; ++c) v2 += v_at(c, I, J, K) * v_at(c, I, J, K);
                t.ke += 0.5 * v2 * mass * weight(I) * weight(J) * weight(K);
            }
    return t;
}

TEST(EnergyTotals, SplitBlocksAddUpToTheWholeDomain)
{
    // Computed once, without any reference to the process layout, so each split is held against
    // the same reference and not against another split.
    const Totals expected = global_totals(16);
    for (const auto& layout : process_layouts()) {
        make_cube(layout);
        fill_global(sd::rho, rho_at);
        fill_global(sd::cv, cv_at);
        fill_global(sd::energy, [](int i, int, int) { return 2.0 + 0.1 * i; });
        Array3* v[3] = {&sd::vx, &sd::vy, &sd::vz};
        Array3* b[3] = {&sd::bx, &sd::by, &sd::bz};
        for (int c = 0; c < 3; ++c) {
            fill_global(*v[c], [c](int i, int j, int k) { return v_at(c, i, j, k); });
            fill_global(*b[c], [c](int i, int j, int k) { return b_at(c, i, j, k); });
        }
        const Totals t = account();
        const std::string where = describe(layout);
        // The order of summation changes with the layout, so the totals may differ from the
        // reference by rounding and get a relative tolerance. Within one layout, all processes
        // must still hold identical bits.
        EXPECT_NEAR(t.b, expected.b, 1e-12 * expected.b) << where;
        EXPECT_NEAR(t.ke, expected.ke, 1e-12 * expected.ke) << where;
        EXPECT_NEAR(t.in, expected.in, 1e-12 * expected.in) << where;
        EXPECT_TRUE(same_everywhere(t.ke) && same_everywhere(t.b) && same_everywhere(t.in)) << where;
    }
}

// --- time step ---------------------------------------------------------------

TEST(TimeStep, KnownWaveSpeedsAndResistiveLimits)
{
    const double gamma = 5.0 / 3.0, e0 = 0.9, visc1 = 0.1, mult = 0.8;
    // The cells are 1/16, 1/8 and 1/4 wide. For gas at rest the sound speed is sqrt(5/3 * 2/3 *
    // 0.9) = 1, so x sets the limit: 0.8 / 16 / 1.1, about 0.0455.
    const double hx = 1.0 / 16, hy = 2.0 / 16, hz = 4.0 / 16;  // x has the narrowest cells
    const double cs = std::sqrt(gamma * (gamma - 1.0) * e0);
    // With no resistivity the divisor is the small guard constant instead of zero, so the expected
    // limit is huge but still a finite number on these cells.
    const double no_eta = 0.2 * hx * hx / constants::tiny_guard * mult;
    // The layer is a local index, so every process gets a hot layer at the edge of its own block,
    // including edges between blocks. The cases expect layers -1, 0 and n + 1 to lower the step,
    // from 0.0455 to about 0.0068 at energy 40, and layer n + 2 to have no effect.
    auto on_layer = [](Array3& a, int ix, double value) {
        for (int k = a.lower(2); k <= a.upper(2); ++k)
            for (int j = a.lower(1); j <= a.upper(1); ++j) a(ix, j, k) = value;
    };
    // The change is a function, not a value, because it must run after make_state: the arrays and
    // sd::nx depend on the layout in use at that moment.
    struct Case {
        const char* name;
        std::function<void()> change;
        double dt, dtr;
    };
    const double B = 1.3, q = 0.2, u = 7.0, hot = 40.0;
    // In the flow along z the widest cells set the limit: 0.8 * 0.25 / (7 + 1.1) is about 0.0247,
    // below the 0.0455 that x allows. The flow adds to the wave speed only along its own axis.
    const Case cases[] = {
        {"gas at rest", [] {}, mult * hx / (cs * (1 + visc1)), no_eta},
        {"field of changing sign",
         [&] {
             // The sign changes from face to face, so an average of the signed field would vanish
             // in each cell. The expected speed holds the full B * B, which needs the squares to
             // be averaged instead.
             fill_global(sd::bx, [&](int i, int, int) { return i % 2 ? B : -B; });
         },
         mult * hx / (std::sqrt(cs * cs + B * B) * (1 + visc1)), no_eta},
        {"shock viscosity", [&] { sd::p_visc.fill(q); }, mult * hx / ((cs + 2 * std::sqrt(q)) * (1 + visc1)), no_eta},
        {"fast flow along z", [&] { sd::vz.fill(u); }, mult * hz / (u + cs * (1 + visc1)), no_eta},
        {"cold alternating flow",
         [&] {
             // Without pressure or field there is no wave speed left. Neighbouring nodes differ by
             // 2 * u, so the limit comes from the velocity difference across one cell: 0.8 / 16 /
             // 14, about 0.0036.
             sd::energy.fill(0.0);
             fill_global(sd::vx, [&](int i, int, int) { return i % 2 ? u : -u; });
         },
         mult * hx / (2 * u), no_eta},
        {"hot ghost layer -1", [&] { on_layer(sd::energy, -1, hot); },
         mult * hx / (std::sqrt(gamma * (gamma - 1) * hot) * (1 + visc1)), no_eta},
        {"hot ghost layer 0", [&] { on_layer(sd::energy, 0, hot); },
         mult * hx / (std::sqrt(gamma * (gamma - 1) * hot) * (1 + visc1)), no_eta},
        {"hot ghost layer n+1", [&] { on_layer(sd::energy, sd::nx + 1, hot); },
         mult * hx / (std::sqrt(gamma * (gamma - 1) * hot) * (1 + visc1)), no_eta},
        {"hot outer ghost layer n+2", [&] { on_layer(sd::energy, sd::nx + 2, hot); }, mult * hx / (cs * (1 + visc1)),
         no_eta},
        {"resistivity",
         [&] {
             // The larger of the two resistivities counts, not their sum: 0.8 * 0.2 / 256 / 0.01 =
             // 0.0625. Adding 0.002 to the divisor would give about 0.052.
             sd::eta.fill(0.01);
             sd::eta_perp.fill(0.002);
         },
         mult * hx / (cs * (1 + visc1)), mult * 0.2 * hx * hx / 0.01},
        {"perpendicular resistivity at one node",
         [&] {
             // The node lies in just some of the blocks, so the other processes can learn this
             // limit only through the reduction. It is 0.0125, below the 0.0625 that the uniform
             // eta allows.
             sd::eta.fill(0.01);
             fill_global(sd::eta_perp, [](int i, int j, int k) { return i == 5 && j == 9 && k == 2 ? 0.05 : 0.0; });
         },
         mult * hx / (cs * (1 + visc1)), mult * 0.2 * hx * hx / 0.05},
    };
    for (const auto& layout : process_layouts()) {
        for (const auto& c : cases) {
            quor3d_test::StateOptions o;
            o.cells = {16, 16, 16};
            o.procs = layout.procs;
            o.domain = {0.0, 1.0, 0.0, 2.0, 0.0, 4.0};
            o.gamma = gamma;
            // The state is built anew for every case, and the common background is filled in
            // before the change, so that no case inherits fields from the one before it.
            quor3d_test::make_state(o);
            sd::visc1 = visc1;
            sd::dt_multiplier = mult;
            sd::rho.fill(1.0);
            sd::energy.fill(e0);
            for (Array3* a : {&sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz, &sd::p_visc, &sd::eta, &sd::eta_perp})
                a->fill(0.0);
            c.change();
            // The expected limits are all positive, so a result that set_dt failed to store would
            // stand out as -1.
            sd::dt = sd::dtr = -1.0;  // never read
            timestep::set_dt();
            const std::string where = describe(layout) + ": " + c.name;
            EXPECT_NEAR(sd::dt, c.dt, 1e-13 * c.dt) << where;
            EXPECT_NEAR(sd::dtr, c.dtr, 1e-13 * c.dtr) << where;
            EXPECT_TRUE(same_everywhere(sd::dt) && same_everywhere(sd::dtr)) << where;
        }
    }
}

// Each axis's own width and velocity component in its wave limit, and every
// velocity difference in the divergence limit: the narrowest cell along y
// or z, flows of different speed along each axis, and a cold gas whose
// velocity alternates from node to node in every component.
TEST(TimeStep, NarrowestCellAlongEachAxisAndEveryVelocityComponent)
{
    const double gamma = 5.0 / 3.0, mult = 0.8, visc1 = 0.1;
    const double w = 1.0 * (1 + visc1);  // sound speed 1 at energy 0.9
    auto alternating = [](double amplitude) {
        // The double remainder maps negative odd indices to 1 as well, so the pattern goes on
        // unbroken into the ghost cells below 0.
        return [amplitude](int g) { return ((g % 2) + 2) % 2 ? amplitude : -amplitude; };
    };
    struct Case {
        const char* name;
        std::array<double, 6> domain;  // 16 cells along each axis
        double energy;
        std::function<void()> flow;
        double dt;
    };
    const Case cases[] = {
        {"narrow y, faster x flow", {0, 4, 0, 1, 0, 2}, 0.9,
         [] {
             // The y cells are 1/16 wide and give 0.05 / 2.1, about 0.024, while x, with 1/4,
             // allows 0.2 / 4.1, about 0.049. Pairing the y width with the faster x flow would
             // give 0.05 / 4.1, so a mix-up of components cannot pass.
             sd::vx.fill(3.0);
             sd::vy.fill(1.0);
         },
         mult * (1.0 / 16) / (1.0 + w)},
        {"narrow z, faster x and y flows", {0, 2, 0, 4, 0, 1}, 0.9,
         [] {
             // Here z gives 0.05 / 2.1, about 0.0238, only just below the 0.1 / 4.1, about 0.0244,
             // from x. Changing the speeds or the domain can easily let another axis take over.
             sd::vx.fill(3.0);
             sd::vy.fill(-2.0);
             sd::vz.fill(1.0);
         },
         mult * (1.0 / 16) / (1.0 + w)},
        {"cold gas alternating in every component", {0, 4, 0, 1, 0, 2}, 0.0,
         [&] {
             // The three amplitudes differ, so each term of the sum can be told apart: 0.2 / 0.25
             // + 0.4 / 0.0625 + 0.6 / 0.125 = 0.8 + 6.4 + 4.8 = 12, and the step is 0.8 / 12.
             // Leaving out any one difference would lengthen it.
             const auto ax = alternating(0.1), ay = alternating(0.2), az = alternating(0.3);
             fill_global(sd::vx, [&](int i, int, int) { return ax(i); });
             fill_global(sd::vy, [&](int, int j, int) { return ay(j); });
             fill_global(sd::vz, [&](int, int, int k) { return az(k); });
         },
         mult / (2 * 0.1 / (4.0 / 16) + 2 * 0.2 / (1.0 / 16) + 2 * 0.3 / (2.0 / 16))},
    };
    for (const auto& layout : process_layouts()) {
        for (const auto& c : cases) {
            quor3d_test::StateOptions o;
            o.cells = {16, 16, 16};
            o.procs = layout.procs;
            o.domain = c.domain;
            o.gamma = gamma;
            quor3d_test::make_state(o);
            sd::visc1 = visc1;
            sd::dt_multiplier = mult;
            sd::rho.fill(1.0);
            sd::energy.fill(c.energy);
            for (Array3* a : {&sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz, &sd::p_visc, &sd::eta, &sd::eta_perp})
                a->fill(0.0);
            c.flow();
            timestep::set_dt();
            const std::string where = describe(layout) + ": " + c.name;
            EXPECT_NEAR(sd::dt, c.dt, 1e-13 * c.dt) << where;
            EXPECT_TRUE(same_everywhere(sd::dt)) << where;
        }
    }
}

// A cell whose signal speed, velocity differences or resistivity is not a
// finite number gives a limit that is not either, on every process, so the
// run's finiteness check can end it; std::min alone would drop the cell.
TEST(TimeStep, NonFiniteCellsGiveNonFiniteLimitsEverywhere)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<void()> change;  // at global (5, 9, 2), wherever that lies
        bool dt_finite, dtr_finite;
    };
    // The other cells are set to 1, which suits density and energy; fields whose background is
    // zero or 0.01 are filled separately in their cases.
    auto at_one_cell = [](Array3& a, double value) {
        fill_global(a, [value](int i, int j, int k) { return i == 5 && j == 9 && k == 2 ? value : 1.0; });
    };
    // Each bad value must spoil only the limit it belongs to. The other one has to stay finite,
    // and the last case shows that the background state alone gives two finite limits.
    const Case cases[] = {
        {"density not a number", [&] { at_one_cell(sd::rho, nan); }, false, true},
        {"energy not a number", [&] { at_one_cell(sd::energy, nan); }, false, true},
        {"pressure so negative the fast speed is imaginary", [&] { at_one_cell(sd::energy, -50.0); }, false, true},
        {"infinite field", [&] { fill_global(sd::by, [&](int i, int j, int k) { return i == 5 && j == 9 && k == 2 ? inf : 0.0; }); },
         false, true},
        {"velocity not a number",
         [&] { fill_global(sd::vz, [&](int i, int j, int k) { return i == 5 && j == 9 && k == 2 ? nan : 0.0; }); }, false,
         true},
        {"infinite velocity",
         [&] { fill_global(sd::vx, [&](int i, int j, int k) { return i == 5 && j == 9 && k == 2 ? inf : 0.0; }); }, false,
         true},
        {"resistivity not a number",
         [&] { fill_global(sd::eta, [&](int i, int j, int k) { return i == 5 && j == 9 && k == 2 ? nan : 0.01; }); }, true,
         false},
        {"perpendicular resistivity infinite",
         [&] { fill_global(sd::eta_perp, [&](int i, int j, int k) { return i == 5 && j == 9 && k == 2 ? inf : 0.0; }); },
         true, false},
        {"all finite", [] {}, true, true},
    };
    for (const auto& layout : process_layouts()) {
        for (const auto& c : cases) {
            quor3d_test::StateOptions o;
            o.cells = {16, 16, 16};
            o.procs = layout.procs;
            quor3d_test::make_state(o);
            sd::dt_multiplier = 0.8;
            sd::rho.fill(1.0);
            sd::energy.fill(1.0);
            for (Array3* a : {&sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz, &sd::p_visc, &sd::eta, &sd::eta_perp})
                a->fill(0.0);
            c.change();
            timestep::set_dt();
            const std::string where = describe(layout) + ": " + c.name;
            // The answers become integers so that they can be reduced. A minimum of 1 means finite
            // on every process and a maximum of 0 means finite on none; requiring both to equal
            // the expected value leaves no room for processes that disagree.
            const int finite[2] = {std::isfinite(sd::dt), std::isfinite(sd::dtr)};
            int everywhere[2][2];
            MPI_Allreduce(finite, everywhere[0], 2, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
            MPI_Allreduce(finite, everywhere[1], 2, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
            for (int m = 0; m < 2; ++m) {
                EXPECT_EQ(everywhere[m][0], c.dt_finite ? 1 : 0) << where << " (dt " << sd::dt << ")";
                EXPECT_EQ(everywhere[m][1], c.dtr_finite ? 1 : 0) << where << " (dtr " << sd::dtr << ")";
            }
        }
    }
}

// The per-cell limit overflows; the search's start value caps it.
TEST(TimeStep, NoResistivityOnWideCellsLeavesTheLargestDouble)
{
    quor3d_test::StateOptions o;
    o.domain = {0.0, 80.0, 0.0, 80.0, 0.0, 80.0};  // cells 10 wide
    quor3d_test::make_state(o);
    sd::rho.fill(1.0);
    sd::energy.fill(1.0);
    // The multiplier scales the resistive limit too, so it is 1 here to leave the cap unchanged
    // and allow an exact comparison.
    sd::dt_multiplier = 1.0;
    timestep::set_dt();
    EXPECT_EQ(sd::dtr, constants::huge_real);
    EXPECT_TRUE(std::isfinite(sd::dt));
}

// --- snapshot schedule -----------------------------------------------------------

TEST(OutputSchedule, DueTimesCatchUpAndTheLastCallAlwaysWrites)
{
    // The field t1_after is the next due time that io_test must have stored once the call returns.
    struct Call {
        int step;
        double time;
        bool print, last;
        double t1_after;
    };
    struct Sequence {
        const char* name;
        bool restart;
        double dt_snapshots, t_end;
        int nsteps;
        std::vector<Call> calls;
    };
    // Each write at a due time moves t1 on by one interval only, not past the current time. After
    // the jump to 1.8 the calls at 1.81, 1.82 and 1.83 therefore also write, until t1 reaches 2.0.
    // A restart does not write at step 0 but takes its own start as origin, so 3.25 is followed by
    // 4.25. A write made only because the run ends leaves t1 alone, and nsteps -1 sets no step
    // limit.
    const Sequence sequences[] = {
        {"fresh run, a step across three due times",
         false, 0.25, 10.0, -1,
         {{0, 0.0, true, false, 0.25},
          {1, 0.1, false, false, 0.25},
          {2, 0.25, true, false, 0.5},  // equal is due
          {3, 0.9, true, false, 0.75},
          {4, 0.95, true, false, 1.0},
          {5, 1.8, true, false, 1.25},
          {6, 1.81, true, false, 1.5},
          {7, 1.82, true, false, 1.75},
          {8, 1.83, true, false, 2.0},
          {9, 1.84, false, false, 2.0}}},
        {"no interval: every call writes", false, 0.0, 10.0, -1,
         {{0, 0.0, true, false, 0.0}, {1, 0.1, true, false, 0.0}, {2, 0.2, true, false, 0.0}}},
        {"no steps: the start-up call is the last", false, 1.0, 10.0, 0, {{0, 0.0, true, true, 1.0}}},
        {"step limit", false, 1.0, 10.0, 2, {{0, 0.0, true, false, 1.0}, {1, 0.1, false, false, 1.0}, {2, 0.2, true, true, 1.0}}},
        {"end time between due times", false, 10.0, 1.0, -1,
         {{0, 0.0, true, false, 10.0}, {1, 0.5, false, false, 10.0}, {2, 1.0, true, true, 10.0}}},
        {"restart", true, 1.0, 10.0, -1,
         {{0, 3.25, false, false, 4.25}, {1, 4.0, false, false, 4.25}, {2, 4.25, true, false, 5.25}}},
        {"restart at the end time", true, 1.0, 3.0, -1, {{0, 3.25, true, true, 4.25}}},
    };
    for (const auto& s : sequences) {
        sd::restart = s.restart;
        sd::dt_snapshots = s.dt_snapshots;
        sd::t_end = s.t_end;
        sd::nsteps = s.nsteps;
        // The due time is kept in output_state between calls, so the calls must run in order, and
        // step 0 is what starts each sequence afresh.
        for (const auto& c : s.calls) {
            sd::time = c.time;
            const auto d = diagnostics::io_test(c.step);
            const std::string where = std::string(s.name) + ", step " + std::to_string(c.step);
            EXPECT_EQ(d.print_arrays, c.print) << where;
            EXPECT_EQ(d.last_call, c.last) << where;
            EXPECT_DOUBLE_EQ(diagnostics::output_state.t1, c.t1_after) << where;
        }
    }
    // The flag is shared by all tests, and the last sequence leaves it set.
    sd::restart = false;
}

// --- output driver ------------------------------------------------------------------

std::vector<diagnostics::EnergyRecord> records_of(const std::vector<unsigned char>& bytes, std::size_t from)
{
    // A record is eight doubles, 64 bytes, and from skips whatever stands before the first one. An
    // incomplete record at the end would be dropped silently by the division, so callers check the
    // file size beforehand.
    std::vector<diagnostics::EnergyRecord> records((bytes.size() - from) / 64);
    std::memcpy(records.data(), bytes.data() + from, 64 * records.size());
    return records;
}

// Six driver calls with fixed fields run through the whole output path, and afterwards rank 0
// checks the text file, the history and the snapshots. Step 1 is not due, so it adds a history
// record but neither a snapshot nor a text line.
TEST(OutputRoutines, FreshRunWritesBlockRecordsSnapshotsAndFinalLine)
{
    const fs::path dir = scratch("fresh");
    quor3d_test::make_state({});
    // The directory has to be set before open_files, which creates its files there.
    sd::data_dir = dir.string();
    sd::xbc_right = 2;
    sd::ybc_up = 3;
    sd::zbc_back = 1;
    sd::visc1 = 0.1;
    sd::visc2 = 0.5;
    sd::visc3 = 0.0;
    sd::eta0 = 0.25;
    sd::resistivemhd = true;
    sd::partially_ionized = false;
    sd::newton_cooling = true;
    sd::t_end = 0.97;
    sd::nsteps = -1;
    sd::dt_snapshots = 0.25;
    sd::time = 0.0;
    sd::peak_substeps = 0;
    run_files::open_files();

    // Known record values; the largest curlb at an excluded index 0 and the
    // largest eta_perp in a ghost layer of the last process.
    sd::rho.fill(1.0);
    sd::energy.fill(2.0);
    sd::vx.fill(0.5);
    fill_global(sd::curlb, [](int i, int j, int k) { return i == 3 && j == 4 && k == 5 ? 7.0 : 0.0; });
    // This is a local index, so every process has the 9.0. The expected maximum is still 7, which
    // shows that index 0 is left out of the search.
    sd::curlb(0, 2, 2) = 9.0;
    sd::eta_perp.fill(0.0);
    if (sd::rank == world_size() - 1) sd::eta_perp(-1, -1, -1) = 3.0;
    // The two heating sums differ in how they spread over the processes: the first is equal
    // everywhere, the second grows with the rank. On four processes the totals are 4 * 0.5 = 2 and
    // 0.25 * (0 + 1 + 2 + 3) = 1.5, so reporting one rank's share would fail.
    sd::total_visc_heating = 0.5;
    sd::total_ohmic_heating = 0.25 * sd::rank;

    const struct {
        int step;
        double time;
        int peak;
    } calls[] = {{0, 0.0, 0}, {1, 0.1, 0}, {2, 0.25, 5}, {3, 0.9, 0}, {4, 0.95, 0}, {5, 0.97, 0}};
    for (const auto& c : calls) {
        sd::time = c.time;
        // The peak is set once, for step 2, and never put back by the test. The zeros expected in
        // the later output lines therefore require the program to clear it after reporting it.
        if (c.peak != 0) sd::peak_substeps = c.peak;
        diagnostics::output_routines(c.step);
        quor3d::complete_output(c.step);
    }
    // The fields have not changed since the last record, so these totals must equal the recorded
    // ones. The call stays outside the rank check because every process takes part.
    Totals totals = account();
    // The files are closed before they are read back, so that buffered output has reached them.
    run_files::close_files();

    if (sd::rank == 0) {
        const std::vector<std::string> block = {
            " nprocx, nprocy, nprocz =  " + std::to_string(sd::nprocx) + " " + std::to_string(sd::nprocy) + " " +
                std::to_string(sd::nprocz),
            " nx, ny, nz =  " + std::to_string(sd::nx) + " " + std::to_string(sd::ny) + " " + std::to_string(sd::nz),
            " ",
            " length_x =  1",
            " length_y =  1",
            " length_z =  1",
            " ",
            " x boundary condition =  2",
            " y boundary condition =  3",
            " z boundary condition =  1",
            " ",
            " linear viscosity coeff =  0.1",
            " quadratic viscosity coeff =  0.5",
            " background viscosity coeff =  0",
            " eta0 =  0.25",
            " ",
            " Resistive MHD = T",
            " Partial Ionization =  F",
            " Newton Cooling =  T",
            " ",
            " t_start, t_end =  0 0.97",
            " nsteps = -1",
            " ",
            " output at nstep/time/sbsteps =  0 0 0",
            " output at nstep/time/sbsteps =  2 0.25 5",
            " output at nstep/time/sbsteps =  3 0.9 0",
            " output at nstep/time/sbsteps =  4 0.95 0",
            " output at nstep/time/sbsteps =  5 0.97 0",
            " final nsteps / time = 5 0.97",
        };
        EXPECT_EQ(read_lines(dir / "quor3d.dat"), block);

        const auto history = read_file(dir / "en.dat");
        // Two 32-bit integers come first, then one 64-byte record for each of the six calls,
        // whether or not the call wrote a snapshot.
        ASSERT_EQ(history.size(), 8u + 64u * 6);
        EXPECT_EQ(at<std::int32_t>(history, 0), 8);
        EXPECT_EQ(at<std::int32_t>(history, 4), 8);
        const auto records = records_of(history, 8);
        for (std::size_t r = 0; r < records.size(); ++r) EXPECT_EQ(records[r].time, calls[r].time);
        const auto& last = records.back();
        // The sum of all rank numbers, 0 + 1 + ... + (size - 1).
        const double ranks = world_size() * (world_size() - 1) / 2.0;
        const double expected[8] = {0.97, 7.0, totals.b, totals.ke, totals.in, 0.5 * world_size(), 0.25 * ranks, 3.0};
        // Steps through the record as eight doubles starting at its time, so the expected values
        // must stand in the member order of EnergyRecord.
        for (int f = 0; f < 8; ++f) EXPECT_DOUBLE_EQ((&last.time)[f], expected[f]) << "field " << f + 1;

        // The default state has 8 cells and thus 9 nodes along each axis, with eleven 8-byte
        // values per node.
        const std::size_t size = sd::initialdisp + 88u * 9 * 9 * 9;
        const double times[] = {0.0, 0.25, 0.9, 0.95, 0.97};
        for (int n = 0; n < 5; ++n) {
            const auto snapshot = read_file(dir / ("000" + std::to_string(n) + ".qqqd"));
            ASSERT_EQ(snapshot.size(), size) << n;
            EXPECT_EQ(at<double>(snapshot, 16), times[n]) << n;
        }
        EXPECT_FALSE(fs::exists(dir / "0005.qqqd"));
    }
    // Files 0 to 4 were written, so the counter holds the next free number, and it must do so on
    // every process, not just on rank 0.
    EXPECT_EQ(diagnostics::output_state.output_file, 5);
}

// The earlier output files are made by hand, so the test can tell kept bytes from new ones. The
// run starts from snapshot 7 at time 3.25 and must write its first new snapshot as number 8, at
// 4.25.
TEST(OutputRoutines, RestartAppendsBannerAndRecordsAndNumbersOnFromItsSnapshot)
{
    const fs::path dir = scratch("restart");
    quor3d_test::make_state({});
    sd::data_dir = dir.string();
    sd::restart = true;
    sd::restart_snapshot = 7;
    sd::time = 3.25;
    sd::dt_snapshots = 1.0;
    sd::t_end = 10.0;
    sd::nsteps = -1;
    // As long as the 8-byte header and one 64-byte record, but its content is arbitrary: the
    // restart has to leave it as it is.
    const std::string old_history(72, '\x11');
    if (sd::rank == 0) {
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete before the barrier lets any process open them.
        std::ofstream(dir / "quor3d.dat") << " earlier run\n";
        std::ofstream(dir / "en.dat", std::ios::binary) << old_history;
    }
    MPI_Barrier(MPI_COMM_WORLD);
    run_files::open_files();
    const struct {
        int step;
        double time;
    } calls[] = {{0, 3.25}, {1, 4.0}, {2, 4.25}};
    for (const auto& c : calls) {
        sd::time = c.time;
        diagnostics::output_routines(c.step);
        quor3d::complete_output(c.step);
        // The start-up call of a restart adds a history record but no snapshot, so file 8 may
        // appear only after step 2.
        if (c.step == 0 && sd::rank == 0) EXPECT_FALSE(fs::exists(dir / "0008.qqqd"));
    }
    run_files::close_files();
    // Cleared on every process, before the checks that only rank 0 makes, so that the flag does
    // not carry over into another test.
    sd::restart = false;

    if (sd::rank == 0) {
        const std::vector<std::string> lines = {
            " earlier run",
            " *********************",
            " Restarted from output 7  on  " + std::to_string(world_size()) + " process elements.",
            " nprocx, nprocy, nprocz =  " + std::to_string(sd::nprocx) + " " + std::to_string(sd::nprocy) + " " +
                std::to_string(sd::nprocz),
            " output at nstep/time/sbsteps =  2 4.25 0",
        };
        EXPECT_EQ(read_lines(dir / "quor3d.dat"), lines);
        const auto history = read_file(dir / "en.dat");
        // Only the three records are added; a second 8-byte header would show up in this size.
        ASSERT_EQ(history.size(), old_history.size() + 64u * 3);
        EXPECT_EQ(std::string(history.begin(), history.begin() + 72), old_history);
        const auto records = records_of(history, old_history.size());
        for (std::size_t r = 0; r < records.size(); ++r) EXPECT_EQ(records[r].time, calls[r].time);
        EXPECT_TRUE(fs::exists(dir / "0008.qqqd"));
        // File 7 was never created by this test, so its absence shows that the restart did not
        // write its own starting snapshot again.
        EXPECT_FALSE(fs::exists(dir / "0007.qqqd"));
        EXPECT_FALSE(fs::exists(dir / "0009.qqqd"));
    }
}

}  // namespace
