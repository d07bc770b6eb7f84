// Partial ionisation against a root search and a corner formula written
// here independently (long double, the Saha term in logarithms so that cold
// cells do not overflow).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "emergence.hpp"
#include "equation_of_state.hpp"
#include "shared_data.hpp"
#include "state_support.hpp"

namespace {

using Real = long double;
constexpr Real saha_c = 0.8878629139660835L;

// Neutral fraction of the ionisation equilibrium; x is the exponent's
// argument (24.58222741 / t, capped or not).
Real fraction(Real t, Real r, Real x)
{
    const Real log_s = std::log(r * 6.457013e23L * saha_c / (std::sqrt(t) * 6.210864258e26L)) +
                       x * ((saha_c * t - 1) * 0.25L + 1);
    if (log_s > 80) return 1 - 2 * std::exp(-log_s / 2);  // a / (1 + a) for a ~ sqrt(s) / 2
    const Real a = (std::sqrt(std::exp(log_s) + 1) - 1) / 2;
    return a / (1 + a);
}
Real cell_fraction(Real t, Real r) { return fraction(t, r, 24.58222741L / t); }

// The temperature at which the equation of state (ionise_pot = 0) and the
// equilibrium agree: t = F e / (2 - xi(t)), by bisection to the last bit.
Real root_temperature(Real e, Real r, Real f)
{
    Real lo = f * e / 2, hi = f * e;
    for (int pass = 0; pass < 200; ++pass) {
        const Real t = (lo + hi) / 2;
        if (t - f * e / (2 - cell_fraction(t, r)) <= 0) lo = t;
        else hi = t;
    }
    return lo;
}

void small_state()
{
    quor3d_test::StateOptions o;
    o.cells = {4, 4, 4};
    o.procs = {1, 1, 1};
    quor3d_test::make_state(o);
    sd::ion_mass = 2.0;
    sd::ionise_pot = 0.0;
}

struct Cell {
    double rho, energy;
};

// From fully ionised to neutral, and a cell so cold that the Saha
// exponential overflows a double.
const std::vector<Cell> cells{{1.0, 100.0}, {1e-6, 30.0}, {1.0, 5.0},   {100.0, 12.0},
                              {1e-9, 2.0},  {1.0, 1.0},   {0.01, 0.2}, {1.0, 1.0e-3}};

// The small state's cells filled from `cells` in turn, ghost layers
// included, and their neutral fraction computed.
void neutral_cells()
{
    small_state();
    std::size_t n = 0;
    for (int k = -1; k <= sd::nz + 2; ++k)
        for (int j = -1; j <= sd::ny + 2; ++j)
            for (int i = -1; i <= sd::nx + 2; ++i, ++n) {
                sd::rho(i, j, k) = cells[n % cells.size()].rho;
                sd::energy(i, j, k) = cells[n % cells.size()].energy;
            }
    emergence::neutral_fraction();
}

// Slope of the equilibrium fraction with the temperature at t.
Real fraction_slope(Real t, Real r)
{
    const Real h = 1e-6L * t;
    return std::abs(cell_fraction(t + h, r) - cell_fraction(t - h, r)) / (2 * h);
}

TEST(NeutralFraction, AgreesWithAnIndependentRootSearch)
{
    neutral_cells();

    const Real f = (sd::gamma - 1.0) * sd::ion_mass;
    std::size_t n = 0;
    for (int k = -1; k <= sd::nz + 2; ++k)
        for (int j = -1; j <= sd::ny + 2; ++j)
            for (int i = -1; i <= sd::nx + 2; ++i, ++n) {
                const Cell c = cells[n % cells.size()];
                const Real t = root_temperature(c.energy, c.rho, f);
                const Real xi = cell_fraction(t, c.rho);
                // The code stops once its bracket is 1e-8 wide: allow that
                // much temperature.
                const Real slope = fraction_slope(t, c.rho);
                const double got = sd::xi_n(i, j, k);
                ASSERT_FALSE(std::isnan(got)) << "rho " << c.rho << " energy " << c.energy;
                ASSERT_NEAR(got, static_cast<double>(xi), static_cast<double>(slope * 3e-8L) + 1e-13)
                    << "rho " << c.rho << " energy " << c.energy;
                if (c.energy == 1.0e-3) ASSERT_EQ(got, 1.0) << "the cold limit";
            }
}

// What a restart does with a stored temperature: the equilibrium fraction
// at it and the equation of state's inverse give back the energy the
// temperature was formed from, up to what the bisection leaves in the
// fraction.
TEST(NeutralFraction, TemperatureInvertsToTheEnergyItCameFrom)
{
    neutral_cells();
    const double f = sd::ion_mass * (sd::gamma - 1.0), ip = sd::ionise_pot;
    std::size_t n = 0;
    for (int k = -1; k <= sd::nz + 2; ++k)
        for (int j = -1; j <= sd::ny + 2; ++j)
            for (int i = -1; i <= sd::nx + 2; ++i, ++n) {
                const Cell c = cells[n % cells.size()];
                const double t = eos::temperature(f, c.energy, sd::xi_n(i, j, k), ip);
                const double xi = emergence::equilibrium_fraction(t, c.rho);
                const double slope = static_cast<double>(fraction_slope(t, c.rho));
                ASSERT_NEAR(eos::energy_at_temperature(f, t, xi, ip), c.energy, t / f * slope * 3e-8 + 1e-14 * c.energy)
                    << "rho " << c.rho << " energy " << c.energy;
            }
}

// The inverse holds for any neutral fraction and ionisation energy, the
// ones the run never sets included.
TEST(EquationOfState, TemperatureInvertsToTheEnergy)
{
    struct State {
        double energy, xi, ionise_pot;
    };
    const State states[] = {{1.5, 0.0, 0.0}, {1.5, 1.0, 0.0}, {3.0, 0.37, 0.0}, {3.0, 0.37, 1.2},
                            {50.0, 0.0, 13.6}, {2.0, 0.9, 1.9}, {1e-300, 0.5, 0.0}};
    const double f = 2.0 * (1.6666666666666667 - 1.0);
    for (const State& s : states) {
        const double t = eos::temperature(f, s.energy, s.xi, s.ionise_pot);
        EXPECT_NEAR(eos::energy_at_temperature(f, t, s.xi, s.ionise_pot), s.energy, 4e-16 * s.energy)
            << s.energy << " " << s.xi << " " << s.ionise_pot;
    }
    // Fully ionised, the inverse is the division by (gamma - 1) to the bit.
    for (const double t : {1.0, 0.7, 3.3333333333333335, 1e-310, 1e300})
        EXPECT_EQ(eos::energy_at_temperature(f, t, 0.0, 0.0), t / (1.6666666666666667 - 1.0)) << t;
}

TEST(PerpendicularResistivity, CornerFormulaCapAndUntouchedOuterLayers)
{
    small_state();
    for (int k = -1; k <= sd::nz + 2; ++k)
        for (int j = -1; j <= sd::ny + 2; ++j)
            for (int i = -1; i <= sd::nx + 2; ++i) {
                sd::rho(i, j, k) = 0.5 + 0.1 * i + 0.05 * j * k;
                sd::energy(i, j, k) = 2.0 + 0.3 * j - 0.1 * k;
                sd::xi_n(i, j, k) = 0.1 * ((i + j + k + 9) % 5);
            }
    // A field that grows along x: zero at the first corners, capped at the
    // last ones.
    for (auto* b : {&sd::bx, &sd::by, &sd::bz}) b->fill(0.0);
    for (int k = -1; k <= sd::nz + 2; ++k)
        for (int j = -1; j <= sd::ny + 2; ++j)
            for (int i = -2; i <= sd::nx + 2; ++i) sd::bx(i, j, k) = i <= 0 ? 0.0 : std::pow(1.0e4, i);
    sd::eta_perp.fill(-3.0);
    emergence::perpendicular_resistivity();

    const Real f = (sd::gamma - 1.0) * sd::ion_mass;
    int capped = 0, zero = 0, between = 0;
    for (int k = -1; k <= sd::nz + 2; ++k)
        for (int j = -1; j <= sd::ny + 2; ++j)
            for (int i = -1; i <= sd::nx + 2; ++i) {
                const double got = sd::eta_perp(i, j, k);
                if (i < 0 || j < 0 || k < 0 || i > sd::nx || j > sd::ny || k > sd::nz) {
                    ASSERT_EQ(got, -3.0);
                    continue;
                }
                Real t = 0, mass = 0, volume = 0;
                for (int c = 0; c < 8; ++c) {
                    const int a = i + (c & 1), b = j + ((c >> 1) & 1), d = k + (c >> 2);
                    const Real xi = sd::xi_n(a, b, d);
                    t += sd::energy(a, b, d) * f / (2 - xi) / 8;
                    mass += Real(sd::rho(a, b, d)) * sd::cv(a, b, d);
                    volume += sd::cv(a, b, d);
                }
                const Real r = mass / volume;
                const Real bx =
                    (Real(sd::bx(i, j, k)) + sd::bx(i, j + 1, k) + sd::bx(i, j, k + 1) + sd::bx(i, j + 1, k + 1)) / 4;
                const Real xi = fraction(t, r, std::min(24.58222741L / t, 15.0L));
                const Real expected = std::min(bx * bx * 6.56548e-11L * xi / (1 - xi) / (r * r) / std::sqrt(t), 10.0L);
                if (expected == 10) {
                    ASSERT_EQ(got, 10.0);
                    ++capped;
                } else if (expected == 0) {
                    ASSERT_EQ(got, 0.0);
                    ++zero;
                } else {
                    ASSERT_NEAR(got, static_cast<double>(expected), static_cast<double>(expected) * 1e-12);
                    ++between;
                }
            }
    EXPECT_GT(capped, 0);
    EXPECT_GT(zero, 0);
    EXPECT_GT(between, 0);
}

}  // namespace
