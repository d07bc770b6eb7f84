// The initial state on every process layout: the hydrostatic atmosphere and
// its upward pipeline, the temperature profiles and the reference
// temperature, the velocity perturbations, the density floor above the
// transition, the twisted flux tube, and the restart reader against a
// snapshot file written here byte by byte.
#include <gtest/gtest.h>
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <vector>

#include "boundary.hpp"
#include "constants.hpp"
#include "layouts.hpp"
#include "quor3d.hpp"
#include "setup.hpp"
#include "shared_data.hpp"
#include "start_fields.hpp"
#include "state_support.hpp"

namespace {

using quor3d::Array3;
using quor3d_test::describe;
using quor3d_test::make_state;
using quor3d_test::process_layouts;
using quor3d_test::StateOptions;

constexpr double gamma_ = 5.0 / 3.0;
constexpr double pi = 3.14159265358979323846;

double two_piece(double z) { return z <= 0.0 ? 1.0 - 2.0 * (gamma_ - 1.0) * z / gamma_ : 1.0; }

double four_piece(double z)
{
    if (z <= 0.0) return two_piece(z);
    if (z <= 10.0) return 1.0;
    if (z <= 20.0) return std::pow(150.0, (z - 10.0) / 10.0);
    return 150.0;
}

double reduced_vz(double x, double y, double z)
{
    return -0.01 * std::exp(-(z + 5) * (z + 5)) *
               (2 * std::cos(2 * pi * x / 10.392304845413264) * std::cos(2 * pi * y / 18) + std::cos(4 * pi * y / 18)) +
           0.15 * (std::exp(-((x - 5) * (x - 5) + (y - 3) * (y - 3) + (z + 10) * (z + 10))) +
                   std::exp(-((x + 5) * (x + 5) + (y - 6) * (y - 6) + (z + 9) * (z + 9))));
}

double full_vz(double x, double y, double z)
{
    return -0.5 * std::exp(-(z + 5) * (z + 5)) *
           (2 * std::cos(2 * pi * x / 5) * std::cos(2 * pi * y / 10) + 0.3 * std::cos(4 * pi * y / 10));
}

struct Variant {
    const char* name;
    void (*build)();
    double (*temperature)(double);
    double depth;  // where the linear branch sets the bottom density
    double (*vz)(double, double, double);
};

const Variant variants[] = {
    {"equilibrium", start_fields::equilibrium, two_piece, 140.0, reduced_vz},
    {"reduced_atmosphere", start_fields::reduced_atmosphere, two_piece, 140.0, reduced_vz},
    {"full_atmosphere", start_fields::full_atmosphere, four_piece, 60.0, full_vz},
};

bool all_processes(bool local)
{
    int in = local ? 1 : 0, out = 0;
    MPI_Allreduce(&in, &out, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    return out == 1;
}

template <typename F>
void for_range(const Array3& a, F f)
{
    for (int k = a.lower(2); k <= a.upper(2); ++k)
        for (int j = a.lower(1); j <= a.upper(1); ++j)
            for (int i = a.lower(0); i <= a.upper(0); ++i) f(i, j, k);
}

// One value per global cell layer -1..nz_global+2, gathered from every
// process that holds the layer; `agree` tells whether all copies are equal.
struct GlobalColumn {
    std::vector<double> value;
    bool agree = true;
};

GlobalColumn global_column(const Array3& a, int ix, int iy)
{
    const int n = sd::nz_global + 4;
    std::vector<double> lo(n, std::numeric_limits<double>::infinity()), hi(n, -lo[0]);
    for (int iz = -1; iz <= sd::nz + 2; ++iz) {
        const int g = sd::nz * sd::coordinates[0] + iz;
        if (g > sd::nz_global + 2) continue;
        lo[g + 1] = hi[g + 1] = a(ix, iy, iz);
    }
    GlobalColumn c;
    c.value.resize(n);
    std::vector<double> glo(n), ghi(n);
    MPI_Allreduce(lo.data(), glo.data(), n, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
    MPI_Allreduce(hi.data(), ghi.data(), n, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    for (int i = 0; i < n; ++i) {
        c.value[i] = glo[i];
        c.agree = c.agree && glo[i] == ghi[i];
    }
    return c;
}

// True when every column (ix, iy) of a cell-centred field equals column
// (-1, -1) bit for bit, ghost columns included.
bool horizontally_uniform(const Array3& a)
{
    bool same = true;
    for_range(a, [&](int i, int j, int k) { same = same && a(i, j, k) == a(-1, -1, k); });
    return same;
}

StateOptions atmosphere_box()
{
    StateOptions o;
    o.cells = {16, 16, 16};
    o.domain = {-10, 10, -10, 10, -20, 4};
    return o;
}

}  // namespace

// The column is integrated upward through the processes along z: whatever
// the process grid, every process holds the same layers bit for bit, and
// every copy of a layer shared between neighbours agrees.
TEST(Atmosphere, SameColumnOnEveryProcessGrid)
{
    std::vector<double> reference_rho, reference_energy;
    for (const auto& faces : {std::array<int, 6>{1, 1, 1, 1, 1, 1}, std::array<int, 6>{1, 1, 1, 1, 2, 2}}) {
        for (const auto& layout : process_layouts()) {
            auto o = atmosphere_box();
            o.procs = layout.procs;
            o.faces = faces;
            make_state(o);
            start_fields::equilibrium();
            const std::string where = describe(layout) + (faces[4] == 1 ? ", periodic z" : ", walls in z");
            EXPECT_TRUE(all_processes(horizontally_uniform(sd::rho))) << where;
            EXPECT_TRUE(all_processes(horizontally_uniform(sd::energy))) << where;
            const auto rho = global_column(sd::rho, 1, 1);
            const auto energy = global_column(sd::energy, 1, 1);
            EXPECT_TRUE(rho.agree) << where;
            EXPECT_TRUE(energy.agree) << where;
            if (reference_rho.empty()) {
                reference_rho = rho.value;
                reference_energy = energy.value;
            }
            EXPECT_EQ(rho.value, reference_rho) << where;
            EXPECT_EQ(energy.value, reference_energy) << where;
        }
    }
}

// Between every two neighbouring layers the pressure difference balances
// gravity on the thickness-weighted mean density; the bottom layer holds the
// base density of the profile.
TEST(Atmosphere, DiscreteHydrostaticBalance)
{
    for (const auto& v : variants) {
        auto o = atmosphere_box();
        o.domain[4] = -30;
        o.domain[5] = 30;
        o.cells[2] = 64;  // cells under 1 tall keep the density positive up to the top
        make_state(o);
        v.build();
        const double base = std::pow(1 + v.depth * (gamma_ - 1) / gamma_, (2 - gamma_) / (2 * (gamma_ - 1)));
        bool balanced = true, positive = true;
        for (int iz = 0; iz <= sd::nz + 2; ++iz) {
            const double s = sd::dzb(iz) + sd::dzb(iz - 1);
            for (int iy = -1; iy <= sd::ny + 2; ++iy)
                for (int ix = -1; ix <= sd::nx + 2; ++ix) {
                    const double r0 = sd::rho(ix, iy, iz - 1), r1 = sd::rho(ix, iy, iz);
                    const double p0 = (gamma_ - 1) * r0 * sd::energy(ix, iy, iz - 1);
                    const double p1 = (gamma_ - 1) * r1 * sd::energy(ix, iy, iz);
                    const double gradient = (p1 - p0) / sd::dzc(iz - 1);
                    const double weight = -(r1 * sd::dzb(iz) + r0 * sd::dzb(iz - 1)) / s;
                    balanced = balanced && std::abs(gradient - weight) <= 1e-12 * (std::abs(weight) + 1e-300);
                    positive = positive && r1 > 0;
                }
        }
        EXPECT_TRUE(all_processes(balanced)) << v.name;
        EXPECT_TRUE(all_processes(positive)) << v.name;
        if (sd::coordinates[0] == 0) EXPECT_EQ(sd::rho(3, 2, -1), base) << v.name;
        for (int i = -2; i <= sd::nz + 2; ++i) EXPECT_EQ(sd::grav(i), 1.0);
    }
    // For gamma = 5/3 the base density is 57^(1/4).
    EXPECT_NEAR(std::pow(1 + 140 * (gamma_ - 1) / gamma_, (2 - gamma_) / (2 * (gamma_ - 1))), 2.7477, 1e-4);
}

// The same balance on a stretched z grid, whose neighbouring cells differ in
// height (by a factor of up to 100), recomputed from the global node
// heights alone: the weights of the two layers and the distance of their
// centres cannot be confused without breaking it. Every process grid
// integrates the column through its processes.
TEST(Atmosphere, DiscreteHydrostaticBalanceOnAStretchedGrid)
{
    for (const auto& layout : process_layouts()) {
        auto o = atmosphere_box();
        o.procs = layout.procs;
        o.domain[4] = -30;
        o.domain[5] = 30;
        o.cells[2] = 64;
        o.stretch = {false, false, true};
        make_state(o);
        start_fields::equilibrium();
        auto node = [](int global) { return sd::zb_global(global); };
        auto width = [&](int global) { return node(global) - node(global - 1); };
        auto centre = [&](int global) { return 0.5 * (node(global) + node(global - 1)); };
        bool balanced = true, positive = true;
        double largest_ratio = 1.0;
        for (int iz = 0; iz <= sd::nz + 2; ++iz) {
            const int k = sd::nz * sd::coordinates[0] + iz;
            const double w1 = width(k), w0 = width(k - 1);
            largest_ratio = std::max({largest_ratio, w1 / w0, w0 / w1});
            for (int iy = -1; iy <= sd::ny + 2; ++iy)
                for (int ix = -1; ix <= sd::nx + 2; ++ix) {
                    const double r0 = sd::rho(ix, iy, iz - 1), r1 = sd::rho(ix, iy, iz);
                    const double p0 = (gamma_ - 1) * r0 * sd::energy(ix, iy, iz - 1);
                    const double p1 = (gamma_ - 1) * r1 * sd::energy(ix, iy, iz);
                    const double gradient = (p1 - p0) / (centre(k) - centre(k - 1));
                    const double weight = -(r1 * w1 + r0 * w0) / (w1 + w0);
                    balanced = balanced && std::abs(gradient - weight) <= 1e-11 * std::abs(weight);
                    positive = positive && r1 > 0;
                }
        }
        EXPECT_TRUE(all_processes(balanced)) << describe(layout);
        EXPECT_TRUE(all_processes(positive)) << describe(layout);
        double ratio = 0.0;
        MPI_Allreduce(&largest_ratio, &ratio, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        EXPECT_GT(ratio, 10.0) << describe(layout);  // the grid is stretched where the balance is checked
    }
}

// Every cell's temperature follows the profile at its centre height, and
// t_ref holds the profile of this process's layers in its first rows, the
// same whether the atmosphere or the restart path fills it.
TEST(Atmosphere, TemperatureProfileAndReference)
{
    StateOptions o;
    o.cells = {4, 4, 48};
    o.domain = {-1, 1, -1, 1, -30, 30};  // every branch of both profiles
    for (const auto& v : variants) {
        make_state(o);
        sd::t_ref.fill(-1.0);
        v.build();
        bool ok = true;
        for_range(sd::energy, [&](int i, int j, int k) {
            const double t = v.temperature(sd::zc(k));
            ok = ok && std::abs((gamma_ - 1) * sd::energy(i, j, k) - t) <= 1e-14 * t;
        });
        EXPECT_TRUE(all_processes(ok)) << v.name;
        for (int iz = -1; iz <= sd::nz + 2; ++iz) EXPECT_DOUBLE_EQ(sd::t_ref(iz), v.temperature(sd::zc(iz))) << iz;
        for (int iz = sd::nz + 3; iz <= sd::nz_global + 2; ++iz) EXPECT_NE(sd::t_ref(iz), -1.0) << iz;

        const std::vector<double> built(sd::t_ref.data(), sd::t_ref.data() + sd::t_ref.size());
        sd::t_ref.fill(-1.0);
        if (v.temperature == two_piece)
            start_fields::reduced_ref();
        else
            start_fields::full_ref();
        EXPECT_EQ(std::vector<double>(sd::t_ref.data(), sd::t_ref.data() + sd::t_ref.size()), built) << v.name;
    }
    EXPECT_DOUBLE_EQ(two_piece(-10.0), 9.0);
}

// vz holds the perturbation at the centre of the cell below each node on
// nodes -1..n+1 and is exactly zero elsewhere; every other velocity and
// field component is zero everywhere, ghost layers included.
TEST(Atmosphere, VelocityPerturbationAndZeroFields)
{
    StateOptions o;
    o.cells = {16, 16, 16};
    o.domain = {-10, 10, -10, 10, -15, 5};
    for (const auto& v : variants) {
        make_state(o);
        for (auto* a : {&sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz}) a->fill(3.0);
        v.build();
        bool ok = true;
        double largest = 0;
        for_range(sd::vz, [&](int i, int j, int k) {
            const bool inside = i >= -1 && i <= sd::nx + 1 && j >= -1 && j <= sd::ny + 1 && k >= -1 && k <= sd::nz + 1;
            const double expected = inside ? v.vz(sd::xc(i), sd::yc(j), sd::zc(k)) : 0.0;
            ok = ok && (inside ? std::abs(sd::vz(i, j, k) - expected) <= 1e-15 : sd::vz(i, j, k) == 0.0);
            largest = std::max(largest, std::abs(expected));
        });
        EXPECT_TRUE(all_processes(ok)) << v.name;
        double global_largest = 0;
        MPI_Allreduce(&largest, &global_largest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        EXPECT_GT(global_largest, 0.01) << v.name;  // the test sees the perturbation at all
        bool zero = true;
        for (const auto* a : {&sd::vx, &sd::vy, &sd::bx, &sd::by, &sd::bz})
            for_range(*a, [&](int i, int j, int k) { zero = zero && (*a)(i, j, k) == 0.0; });
        EXPECT_TRUE(all_processes(zero)) << v.name;
    }
}

// Above z = 0 cells 2.5 tall make the integration overshoot to zero or
// negative densities; the routine leaves them, and the floor of the main
// program lifts every one of them, while the layers below z = 0 keep theirs.
TEST(Atmosphere, DensityFloorInTheUpperLayers)
{
    StateOptions o;
    o.cells = {4, 4, 32};
    o.domain = {-1, 1, -1, 1, -30, 50};
    make_state(o);
    start_fields::equilibrium();
    bool some_non_positive = false;
    for_range(sd::rho, [&](int i, int j, int k) { some_non_positive = some_non_positive || sd::rho(i, j, k) <= 0; });
    const Array3 before = sd::rho.copy();
    quor3d::apply_density_floor();
    bool floored = true, lower_kept = true, top_at_floor = true;
    for_range(sd::rho, [&](int i, int j, int k) {
        floored = floored && sd::rho(i, j, k) >= constants::density_floor;
        if (sd::zc(k) < 0) lower_kept = lower_kept && sd::rho(i, j, k) == before(i, j, k);
        if (sd::zc(k) > 40) top_at_floor = top_at_floor && sd::rho(i, j, k) == constants::density_floor;
    });
    int any = some_non_positive ? 1 : 0, any_global = 0;
    MPI_Allreduce(&any, &any_global, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    EXPECT_EQ(any_global, 1);
    EXPECT_TRUE(all_processes(floored));
    EXPECT_TRUE(all_processes(lower_kept));
    EXPECT_TRUE(all_processes(top_at_floor));
}

// The tube adds its field, pressure deficit, density drop and vertical
// velocity to whatever the state held, on the block 0..n only.
TEST(TwistedTube, AddsTheTubeToTheStateOnTheRestoredBlock)
{
    StateOptions o;
    o.cells = {16, 16, 16};
    o.domain = {-8, 8, -30, 30, -30, -10};
    make_state(o);
    start_fields::equilibrium();
    // Fields of their own, so that the additions are seen as additions.
    for_range(sd::bx, [](int i, int j, int k) { sd::bx(i, j, k) = 0.1 * i - 0.2 * j; });
    for_range(sd::by, [](int i, int j, int k) { sd::by(i, j, k) = 0.3 * k; });
    for_range(sd::bz, [](int i, int j, int k) { sd::bz(i, j, k) = -0.1 * j + 0.05 * k; });
    const Array3 bx0 = sd::bx.copy(), by0 = sd::by.copy(), bz0 = sd::bz.copy(), rho0 = sd::rho.copy(),
                 e0 = sd::energy.copy(), vz0 = sd::vz.copy();
    const Array3 vx0 = sd::vx.copy(), vy0 = sd::vy.copy();

    start_fields::twisted_tube();

    auto in_block = [](int i, int j, int k) { return i >= 0 && i <= sd::nx && j >= 0 && j <= sd::ny && k >= 0 && k <= sd::nz; };
    auto near = [](double a, double b) { return std::abs(a - b) <= 1e-13 * std::max(1.0, std::abs(b)); };
    bool ok = true, ghosts_kept = true;
    double deepest_drop = 0;
    auto check = [&](const Array3& now, const Array3& old, auto added) {
        for_range(now, [&](int i, int j, int k) {
            if (in_block(i, j, k))
                ok = ok && near(now(i, j, k), old(i, j, k) + added(i, j, k));
            else
                ghosts_kept = ghosts_kept && now(i, j, k) == old(i, j, k);
        });
    };
    auto rb2 = [](int i, int k) { return sd::xc(i) * sd::xc(i) + (sd::zb(k) + 20) * (sd::zb(k) + 20); };
    auto rc2 = [](int i, int k) { return sd::xc(i) * sd::xc(i) + (sd::zc(k) + 20) * (sd::zc(k) + 20); };
    auto twist = [&](int i, int j, int k, double sign) {
        const double y = sd::yc(j);
        return std::exp(-((y - 5 * sign) * (y - 5 * sign) + rb2(i, k)));
    };
    check(sd::by, by0, [&](int i, int, int k) { return 7 * std::exp(-rb2(i, k) / 12.25); });
    check(sd::bx, bx0, [&](int i, int j, int k) {
        return 2.1 * (sd::zc(k) + 20) * std::exp(-rc2(i, k) / 12.25) + (twist(i, j, k, -1) - twist(i, j, k, 1)) * (sd::zb(k) + 20);
    });
    check(sd::bz, bz0, [&](int i, int j, int k) {
        return -2.1 * sd::xc(i) * std::exp(-rb2(i, k) / 12.25) + (twist(i, j, k, 1) - twist(i, j, k, -1)) * sd::xc(i);
    });
    check(sd::vz, vz0, [&](int i, int j, int k) {
        const double r = std::sqrt(sd::xb(i) * sd::xb(i) + (sd::zb(k) + 20) * (sd::zb(k) + 20));
        return std::exp(-r / 12.25) * std::pow(0.01, std::exp(-sd::yc(j) * sd::yc(j) / 400));
    });
    auto zero = [](int, int, int) { return 0.0; };
    check(sd::vx, vx0, zero);
    check(sd::vy, vy0, zero);
    for_range(sd::rho, [&](int i, int j, int k) {
        if (!in_block(i, j, k)) {
            ghosts_kept = ghosts_kept && sd::rho(i, j, k) == rho0(i, j, k) && sd::energy(i, j, k) == e0(i, j, k);
            return;
        }
        const double r2 = rc2(i, k);
        const double deficit = 24.5 * std::exp(-2 * r2 / 12.25) * (0.09 * r2 + 0.44875);
        const double p = (gamma_ - 1) * rho0(i, j, k) * e0(i, j, k);
        const double fraction = deficit / p * std::exp(-sd::yc(j) * sd::yc(j) / 400);
        ok = ok && near(sd::rho(i, j, k), rho0(i, j, k) * (1 - fraction));
        ok = ok && std::abs((gamma_ - 1) * sd::rho(i, j, k) * sd::energy(i, j, k) - (p - deficit)) <= 1e-12 * p;
        deepest_drop = std::max(deepest_drop, fraction);
    });
    EXPECT_TRUE(all_processes(ok));
    EXPECT_TRUE(all_processes(ghosts_kept));
    double global_drop = 0;
    MPI_Allreduce(&deepest_drop, &global_drop, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    EXPECT_GT(global_drop, 0.1);  // the grid reaches into the tube
}

namespace {

// The value a test snapshot stores in block b at global element (I, J, K).
double stored(int b, int i, int j, int k) { return b * 1.0e6 + i + 100.0 * j + 1.0e4 * k + 0.25; }

// A folder that every process names alike, removed with its files at the
// end of the test.
class SharedTempDir {
public:
    explicit SharedTempDir(const std::string& label)
    {
        int pid = static_cast<int>(::getpid());
        MPI_Bcast(&pid, 1, MPI_INT, 0, MPI_COMM_WORLD);
        path_ = std::filesystem::temp_directory_path() / ("quor3d-start-fields-" + std::to_string(pid) + "-" + label);
    }
    ~SharedTempDir()
    {
        MPI_Barrier(MPI_COMM_WORLD);
        int rank = 0;
        MPI_Comm_rank(MPI_COMM_WORLD, &rank);
        std::error_code ec;
        if (rank == 0) std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes snapshot `number` of an nxg x nyg x nzg grid (the state's) into
// `dir` on world process 0, in the layout of the snapshot files; without
// `field` the bx, by and bz blocks are zero.
void write_snapshot(const std::filesystem::path& dir, int number, int nxg, int nyg, int nzg, double time,
                    bool field = true)
{
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank == 0) {
        std::filesystem::create_directories(dir);
        char name[16];
        std::snprintf(name, sizeof name, "%04d.qqqd", number);
        std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
        const int header[4] = {nxg, nyg, nzg, 8};
        f.write(reinterpret_cast<const char*>(header), sizeof header);
        f.write(reinterpret_cast<const char*>(&time), sizeof time);
        // The nodes of the state's grid: a restart refuses a snapshot of
        // another.
        for (const quor3d::Array1* nodes : {&sd::xb_global, &sd::yb_global, &sd::zb_global})
            for (int i = 0; i <= nodes->upper(0) - 2; ++i) f.write(reinterpret_cast<const char*>(&(*nodes)(i)), 8);
        for (int b = 1; b <= 11; ++b)
            for (int k = 0; k <= nzg; ++k)
                for (int j = 0; j <= nyg; ++j)
                    for (int i = 0; i <= nxg; ++i) {
                        const double v = !field && b >= 6 && b <= 8 ? 0.0 : stored(b, i, j, k);
                        f.write(reinterpret_cast<const char*>(&v), sizeof v);
                    }
    }
    MPI_Barrier(MPI_COMM_WORLD);
}

}  // namespace

// Each process gets its own node block 0..n of the first eight blocks, the
// temperature turned back into energy, and the header's time; the layers
// beyond the block start from the nearest restored element.
TEST(RestartReader, ReadsEachProcessBlockOfTheFirstEightBlocks)
{
    const SharedTempDir temp("reader");
    const auto& dir = temp.path();
    for (const auto& layout : process_layouts()) {
        StateOptions o;
        o.cells = {16, 16, 16};
        o.procs = layout.procs;
        make_state(o);
        write_snapshot(dir, 12, 16, 16, 16, 3.25);
        sd::data_dir = dir.string();
        sd::restart = true;
        sd::restart_snapshot = 12;
        Array3* fields[8] = {&sd::rho, &sd::energy, &sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz};
        for (auto* a : fields) a->fill(-7.0);

        setup::restart_data();

        EXPECT_EQ(sd::time, 3.25);
        bool ok = true;
        for (int b = 1; b <= 8; ++b) {
            const Array3& a = *fields[b - 1];
            for_range(a, [&](int i, int j, int k) {
                // Beyond the block: the nearest element inside it.
                const int ci = std::clamp(i, 0, sd::nx), cj = std::clamp(j, 0, sd::ny), ck = std::clamp(k, 0, sd::nz);
                double expected = stored(b, sd::nx * sd::coordinates[2] + ci, sd::ny * sd::coordinates[1] + cj,
                                         sd::nz * sd::coordinates[0] + ck);
                if (b == 2) expected /= gamma_ - 1;
                ok = ok && a(i, j, k) == expected;
            });
        }
        EXPECT_TRUE(all_processes(ok)) << describe(layout);
    }
    sd::restart = false;
}

// After a restart and the first boundary pass, every ghost layer holds a
// value from the restored state: neighbours and walls through the boundary
// rules, open faces without a neighbour (both layers) from the outermost
// restored layer.
TEST(RestartReader, EveryGhostLayerIsFilledAfterTheFirstBoundaryPass)
{
    const SharedTempDir temp("ghosts");
    const auto& dir = temp.path();
    for (const auto& layout : process_layouts()) {
        StateOptions o;
        o.cells = {16, 16, 16};
        o.procs = layout.procs;
        o.faces = {constants::bc_periodic, constants::bc_periodic, constants::bc_open,
                   constants::bc_open,     constants::bc_other,    constants::bc_open};
        make_state(o);
        write_snapshot(dir, 0, 16, 16, 16, 1.0);
        sd::data_dir = dir.string();
        sd::restart = true;
        sd::restart_snapshot = 0;
        Array3* fields[8] = {&sd::rho, &sd::energy, &sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz};
        const double sentinel = std::numeric_limits<double>::quiet_NaN();
        for (auto* a : fields) a->fill(sentinel);

        setup::restart_data();
        boundary::boundary_conditions();

        for (auto* a : fields) {
            bool defined = true;
            int shown = 0;
            for_range(*a, [&](int i, int j, int k) {
                if (!std::isnan((*a)(i, j, k))) return;
                defined = false;
                if (shown++ < 3) ADD_FAILURE() << a->name() << "(" << i << ", " << j << ", " << k << ") undefined";
            });
            EXPECT_TRUE(all_processes(defined)) << a->name() << ", " << describe(layout);
        }
    }
    sd::restart = false;
}

// The restart path of the start-up: gravity and the reference temperature
// (a snapshot does not hold it) come back; the tube is added to a snapshot
// without magnetic field only, one with a field is continued as it stands.
TEST(RestartPath, RebuildsGravityAndTheReferenceTemperatureAndAddsTheTubeOnlyWithoutField)
{
    const SharedTempDir temp("restart-path");
    const auto& dir = temp.path();
    for (const bool field : {false, true})
        for (const auto& layout : process_layouts()) {
            StateOptions o;
            o.cells = {16, 16, 16};
            o.procs = layout.procs;
            o.domain = {-8, 8, -8, 8, -30, 10};
            make_state(o);
            write_snapshot(dir, 4, 16, 16, 16, 2.5, field);
            sd::data_dir = dir.string();
            sd::restart = true;
            sd::restart_snapshot = 4;
            const double nan = std::numeric_limits<double>::quiet_NaN();
            sd::t_ref.fill(nan);
            sd::grav.fill(nan);

            quor3d::initial_state();

            bool ok = true;
            for (int iz = -1; iz <= sd::nz + 2; ++iz) ok = ok && sd::t_ref(iz) == two_piece(sd::zc(iz));
            for (int iz = sd::grav.lower(0); iz <= sd::grav.upper(0); ++iz) ok = ok && sd::grav(iz) == 1.0;
            // The tube's axial field alone, or the restored field untouched.
            for_range(sd::by, [&](int i, int j, int k) {
                if (i < 0 || i > sd::nx || j < 0 || j > sd::ny || k < 0 || k > sd::nz) return;
                const double rb2 = sd::xc(i) * sd::xc(i) + (sd::zb(k) + 20) * (sd::zb(k) + 20);
                const double restored = stored(7, sd::nx * sd::coordinates[2] + i, sd::ny * sd::coordinates[1] + j,
                                               sd::nz * sd::coordinates[0] + k);
                ok = ok && sd::by(i, j, k) == (field ? restored : 7.0 * std::exp(-rb2 / 12.25));
            });
            EXPECT_EQ(sd::time, 2.5);
            EXPECT_EQ(setup::restored_field, field);
            EXPECT_TRUE(all_processes(ok)) << describe(layout) << (field ? ", with field" : ", without field");
        }
    sd::restart = false;
}
