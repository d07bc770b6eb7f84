// Whole steps (Lagrangian step, then the remap) on states built in the
// test, gravity off and the domain below z = 0, where nothing relaxes
// towards the reference temperature: a shock tube along each axis against
// the exact Riemann solution, and linear sound and Alfven waves whose error
// after one period falls at close to second order.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "boundary.hpp"
#include "constants.hpp"
#include "remap_support.hpp"
#include "shared_data.hpp"
#include "state_support.hpp"
#include "wave_support.hpp"

namespace {

using namespace quor3d_test;
using constants::bc_other;
using constants::bc_periodic;
constexpr double pi = std::numbers::pi;

// --- exact solution of the Riemann problem of an ideal gas -------------------

struct Gas {
    double rho, u, p;
};

// The constructor solves once for the pressure and velocity between the two outer waves.
// star_density and sample only read those results, so one object can be sampled at many speeds.
class Riemann {
public:
    Riemann(Gas left, Gas right, double gamma) : l_(left), r_(right), g_(gamma)
    {
        double p = 0.5 * (l_.p + r_.p);
        for (int it = 0; it < 100; ++it) {
            double fl, dl, fr, dr;
            side(l_, p, fl, dl);
            side(r_, p, fr, dr);
            // Newton step on fl + fr + r_.u - l_.u = 0, the condition that both sides reach the
            // same velocity at pressure p. The floor keeps p positive, because side raises p / k.p
            // to fractional powers.
            const double next = std::max(1e-12, p - (fl + fr + r_.u - l_.u) / (dl + dr));
            const bool done = std::abs(next - p) < 1e-15 * p;
            p = next;
            if (done) break;
        }
        // The fl and fr of the loop belong to the pressure before its last update, so both sides
        // are evaluated again at the final one.
        double fl, dl, fr, dr;
        side(l_, p, fl, dl);
        side(r_, p, fr, dr);
        p_star_ = p;
        // Mean of the two estimates l_.u - fl and r_.u + fr, which agree once the iteration has
        // converged.
        u_star_ = 0.5 * (l_.u + r_.u) + 0.5 * (fr - fl);
    }

    double star_density(bool left) const
    {
        // A pressure rise means a shock and the jump relation; otherwise the gas expands at
        // constant entropy. With gamma 1.4, m is 1/6, so a shock compresses the gas by less than a
        // factor of 6 however strong it is.
        const Gas& k = left ? l_ : r_;
        const double ratio = p_star_ / k.p, m = (g_ - 1) / (g_ + 1);
        return ratio > 1 ? k.rho * (ratio + m) / (m * ratio + 1) : k.rho * std::pow(ratio, 1 / g_);
    }

    // The state at x / t = s.
    Gas sample(double s) const
    {
        // The contact moves at u_star_, so the sign of s - u_star_ picks the side. Multiplying by
        // dir below lets one set of formulas serve both sides.
        const bool left = s <= u_star_;
        const Gas& k = left ? l_ : r_;
        const double dir = left ? -1.0 : 1.0;  // outwards from the contact
        const double c = std::sqrt(g_ * k.p / k.rho);
        const Gas star{star_density(left), u_star_, p_star_};
        if (p_star_ > k.p) {  // shock
            const double speed = k.u + dir * c * std::sqrt((g_ + 1) / (2 * g_) * p_star_ / k.p + (g_ - 1) / (2 * g_));
            return dir * (s - speed) >= 0 ? k : star;
        }
        const double head = k.u + dir * c;
        // The fan ends where the sound speed has dropped to its value in the star state, measured
        // from the star velocity.
        const double tail = u_star_ + dir * c * std::pow(p_star_ / k.p, (g_ - 1) / (2 * g_));
        if (dir * (s - head) >= 0) return k;
        if (dir * (s - tail) <= 0) return star;
        // Sound speed inside the fan, where the state varies smoothly with s. At the left head, s
        // = k.u - c, this gives cf = c, so the fan joins the undisturbed gas without a jump.
        const double cf = 2 / (g_ + 1) * (c - dir * (g_ - 1) / 2 * (k.u - s));
        const double u = 2 / (g_ + 1) * (-dir * c + (g_ - 1) / 2 * k.u + s);
        return {k.rho * std::pow(cf / c, 2 / (g_ - 1)), u, k.p * std::pow(cf / c, 2 * g_ / (g_ - 1))};
    }

private:
    // Sets f to the velocity change across the wave that takes gas k to pressure p, and df to its
    // derivative in p for the Newton step. The first branch is a shock, the second a rarefaction;
    // both give f = 0 at p = k.p.
    void side(const Gas& k, double p, double& f, double& df) const
    {
        if (p > k.p) {
            const double a = 2 / ((g_ + 1) * k.rho), b = (g_ - 1) / (g_ + 1) * k.p;
            f = (p - k.p) * std::sqrt(a / (p + b));
            df = std::sqrt(a / (b + p)) * (1 - (p - k.p) / (2 * (b + p)));
        } else {
            const double c = std::sqrt(g_ * k.p / k.rho);
            f = 2 * c / (g_ - 1) * (std::pow(p / k.p, (g_ - 1) / (2 * g_)) - 1);
            df = 1 / (k.rho * c) * std::pow(p / k.p, -(g_ + 1) / (2 * g_));
        }
    }

    Gas l_, r_;
    double g_;
    double p_star_ = 0, u_star_ = 0;
};

// --- runs ---------------------------------------------------------------------

// n cells along `axis` over [0, 1) (shifted to [-2, -1) for z), two cells
// across, the whole domain below z = 0; walls or periodic along the axis,
// periodic across. Processes split along the axis.
void make_line(int axis, int n, bool periodic_along)
{
    StateOptions o;
    o.cells = {2, 2, 2};
    o.cells[axis] = n;
    o.procs = {1, 1, 1};
    o.procs[axis] = world_size();
    // Two cells share this width, so the cells are cubes: for n = 128 it is 1/64, or 1/128 per
    // cell.
    const double across = 2.0 / n;
    o.domain = {0, across, 0, across, -1 - across, -1};
    o.domain[2 * axis] = axis == 2 ? -2.0 : 0.0;
    o.domain[2 * axis + 1] = o.domain[2 * axis] + 1.0;
    o.faces = {bc_periodic, bc_periodic, bc_periodic, bc_periodic, bc_periodic, bc_periodic};
    if (!periodic_along) o.faces[2 * axis] = o.faces[2 * axis + 1] = bc_other;
    o.gamma = 1.4;
    make_state(o);
    sd::grav.fill(0.0);
    sd::dt_multiplier = 0.8;
    // The shock tube keeps these viscosities; the wave runs set both to zero after this call,
    // along with their own gamma.
    sd::visc1 = 0.1;
    sd::visc2 = 0.5;
    sd::rke = false;
    sd::resistivemhd = false;
    sd::include_neutrals = sd::partially_ionized = false;
}

// Position along the line of a point of the state functions.
double along(int axis, double x, double y, double z) { return axis == 0 ? x : axis == 1 ? y : z + 2.0; }

// Values 1..n along the line through the first row across it.
std::vector<double> line(const quor3d::Array3& a, int axis, int first)
{
    const std::vector<double> g = gather(a);
    const int n = axis == 0 ? sd::nx_global : axis == 1 ? sd::ny_global : sd::nz_global;
    const std::array<int, 3> size{sd::nx_global + 1, sd::ny_global + 1, sd::nz_global + 1};
    std::vector<double> out;
    for (int m = first; m <= n; ++m) {
        std::array<int, 3> at{1, 1, 1};
        at[axis] = m;
        // x runs fastest and index 0 is part of the gathered array. For 128 cells along x the
        // sizes are 129, 3 and 3, so point (m, 1, 1) lies at m + 129 * (1 + 3 * 1) = m + 516.
        out.push_back(g[at[0] + static_cast<std::size_t>(size[0]) * (at[1] + static_cast<std::size_t>(size[1]) * at[2])]);
    }
    return out;
}

// Where the profile (at the cell centres (m + 0.5) dx) crosses `level`,
// nearest to `near`.
double crossing(const std::vector<double>& profile, double dx, double level, double near)
{
    // This value comes back when the profile never crosses the level, and the caller's bounds then
    // fail.
    double best = 1e9;
    for (std::size_t m = 0; m + 1 < profile.size(); ++m) {
        const double a = profile[m] - level, b = profile[m + 1] - level;
        // Past the first test, a == b can only mean that both are zero, which would divide zero by
        // zero below.
        if (a * b > 0 || a == b) continue;
        // Linear interpolation between two centres: a = 0.3 and b = -0.1 put the crossing 0.75 of
        // a cell beyond centre m.
        const double x = (m + 0.5 + a / (a - b)) * dx;
        if (std::abs(x - near) < std::abs(best - near)) best = x;
    }
    return best;
}

TEST(WholeStep, ShockTubeAlongEachAxisMatchesTheExactSolution)
{
    const Gas left{1.0, 0.0, 1.0}, right{0.125, 0.0, 0.1};
    const double gamma = 1.4, t_end = 0.2;
    const int n = 128;
    const double dx = 1.0 / n;
    const Riemann exact(left, right, gamma);
    std::vector<double> exact_profile;
    // The solution depends only on distance from the initial jump at 0.5 divided by time. Cell 64
    // has its centre 0.00390625 beyond the jump, so it samples s = 0.01953125.
    for (int m = 0; m < n; ++m) exact_profile.push_back(exact.sample(((m + 0.5) * dx - 0.5) / t_end).rho);

    std::vector<std::vector<double>> profiles;
    for (int axis = 0; axis < 3; ++axis) {
        // Walls do not disturb the comparison: by t = 0.2 the rarefaction head, moving at about
        // 1.18, has only reached x = 0.26, and the shock is near 0.85.
        make_line(axis, n, false);
        auto gas = [axis, left, right](double x, double y, double z) { return along(axis, x, y, z) < 0.5 ? left : right; };
        set_cells(sd::rho, [gas](double x, double y, double z) { return gas(x, y, z).rho; });
        set_cells(sd::energy, [gas, gamma](double x, double y, double z) {
            const Gas g = gas(x, y, z);
            // Energy is per unit mass, giving 2.5 on the left and 2.0 on the right.
            return g.p / ((gamma - 1) * g.rho);
        });
        boundary::boundary_conditions();
        ASSERT_TRUE(run_until(t_end));
        // The exact profile holds for t_end alone, so a run ending at another time would show
        // shifted waves.
        ASSERT_DOUBLE_EQ(sd::time, t_end);
        const std::vector<double> rho = line(sd::rho, axis, 1);
        profiles.push_back(rho);

        const std::string where = "tube along axis " + std::to_string(axis);
        const double rho_l = exact.star_density(true), rho_r = exact.star_density(false);
        const struct {
            const char* wave;
            // Halfway levels locate the two jumps. The rarefaction head is a kink without a jump,
            // so it is located a tenth of the way down the fan.
            double level;
        } waves[] = {{"shock", 0.5 * (rho_r + right.rho)},
                     {"contact", 0.5 * (rho_l + rho_r)},
                     {"rarefaction head", left.rho - 0.1 * (left.rho - rho_l)}};
        for (const auto& w : waves) {
            // The exact position is read from the profile sampled on the same cells, so both
            // positions carry the same interpolation.
            const double want = crossing(exact_profile, dx, w.level, 0.5);
            ASSERT_LT(want, 1.0) << w.wave;
            const double got = crossing(rho, dx, w.level, want);
            EXPECT_LT(std::abs(got - want), 2 * dx) << where << ", " << w.wave << " at " << got << ", exact " << want;
        }
        double l1 = 0.0;
        for (int m = 0; m < n; ++m) l1 += std::abs(rho[m] - exact_profile[m]) * dx;
        EXPECT_LT(l1, 0.0072) << where << ": L1 density error " << l1;
    }
    // The x run is the reference for the other two axes, with a tolerance for rounding.
    for (int axis = 1; axis < 3; ++axis) {
        double worst = 0.0;
        for (int m = 0; m < n; ++m) worst = std::max(worst, std::abs(profiles[axis][m] - profiles[0][m]));
        EXPECT_LT(worst, 1e-12) << "axis " << axis << " against x";
    }
}

// L1 error after one period of a linear wave of amplitude a, over a.
using WaveRun = double (*)(int n, double a);

double sound_wave(int n, double a)
{
    make_line(0, n, true);
    sd::gamma = 5.0 / 3.0;
    sd::visc1 = sd::visc2 = 0.0;
    // Density is 1, so c^2 = gamma * p0 / rho = 1 and the wave crosses the unit domain once by t =
    // 1, when the exact answer is the starting profile.
    const double gamma = sd::gamma, p0 = 1.0 / gamma;  // sound speed 1, period 1
    auto rho = [a](double x, double, double) { return 1.0 + a * std::sin(2 * pi * x); };
    set_cells(sd::rho, rho);
    set_cells(sd::energy, [&](double x, double y, double z) {
        const double r = rho(x, y, z), p = p0 + (r - 1.0);  // p' = c^2 rho'
        return p / ((gamma - 1) * r);
    });
    // With c and the mean density both 1, a velocity equal to the density change gives a wave
    // travelling only towards +x.
    set_nodes(sd::vx, [a](double x, double, double) { return a * std::sin(2 * pi * x); });
    boundary::boundary_conditions();
    if (!run_until(1.0)) return HUGE_VAL;
    const std::vector<double> got = line(sd::rho, 0, 1);
    double l1 = 0.0;
    for (int m = 0; m < n; ++m) l1 += std::abs(got[m] - rho((m + 0.5) / n, 0, 0)) / n;
    // Dividing by a makes the error relative. The amplitude must stay small, since nonlinear
    // steepening adds an error that does not shrink with the cells.
    return l1 / a;
}

double alfven_wave(int n, double a)
{
    make_line(0, n, true);
    sd::gamma = 5.0 / 3.0;
    sd::visc1 = sd::visc2 = 0.0;
    // B along x of 1 with density 1: Alfven speed 1, period 1.
    sd::rho.fill(1.0);
    sd::energy.fill(1.0 / (sd::gamma - 1));
    sd::bx.fill(1.0);
    auto vy = [a](double x, double, double) { return a * std::sin(2 * pi * x); };
    set_nodes(sd::vy, vy);
    // The transverse field is the negative of the transverse velocity, which makes a single wave
    // moving along +x, the direction of B.
    set_face(1, [a](double x, double, double) { return -a * std::sin(2 * pi * x); });
    boundary::boundary_conditions();
    if (!run_until(1.0)) return HUGE_VAL;
    const std::vector<double> got = line(sd::vy, 0, 1);
    double l1 = 0.0;
    // Velocities sit on nodes, so entry m belongs to x = (m + 1) / n, not to the cell centre used
    // for density.
    for (int m = 0; m < n; ++m) l1 += std::abs(got[m] - vy(static_cast<double>(m + 1) / n, 0, 0)) / n;
    return l1 / a;
}

TEST(WholeStep, LinearWavesConvergeAtCloseToSecondOrder)
{
    const struct {
        const char* name;
        WaveRun run;
    } waves[] = {{"sound wave", sound_wave}, {"Alfven wave", alfven_wave}};
    for (const auto& w : waves) {
        // Halving the cell size divides a second-order error by 4 and a first-order one by 2. The
        // bound of 3 demands an order of about 1.58.
        const double coarse = w.run(32, 1e-4), fine = w.run(64, 1e-4);
        const double ratio = coarse / fine;
        EXPECT_GT(ratio, 3.0) << w.name << ": error " << coarse << " at 32 cells, " << fine
                              << " at 64, measured order " << std::log2(ratio);
        // The ratio alone would accept large errors that happen to shrink, so the fine run also
        // has an absolute bound.
        EXPECT_LT(fine, 0.1) << w.name;
        if (sd::rank == 0)
            std::printf("%s: error %.3e at 32 cells, %.3e at 64, measured order %.2f\n", w.name, coarse, fine,
                        std::log2(ratio));
    }
}

}  // namespace
