#include "emergence.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iostream>
#include <limits>

#include "boundary.hpp"
#include "constants.hpp"
#include "equation_of_state.hpp"
#include "job_stop.hpp"
#include "node_stencils.hpp"
#include "shared_data.hpp"
#include "strings.hpp"
#include "view.hpp"

namespace emergence {
namespace {

using quor3d::cview;
using quor3d::for_block;
using quor3d::view;
using stencil::at;
using stencil::CV;
using stencil::N;

constexpr double saha_c = 0.8878629139660835;
constexpr double ionisation_temperature = 24.58222741;

// Neutral fraction a / (1 + a) from the Saha term s. A cell so cold that s
// overflowed takes the limit 1 rather than inf / inf.
inline double fraction_of(double s)
{
    const double a = (std::sqrt(s + 1.0) - 1.0) * 0.5;
    return std::isinf(a) ? 1.0 : a / (1.0 + a);
}

}  // namespace

double equilibrium_fraction(double t, double r)
{
    const double x = ionisation_temperature / t;
    const double s = r * 6.457013e23 * saha_c / (std::sqrt(t) * 6.210864258e26) *
                     std::exp(x * ((saha_c * t - 1.0) * 0.25 + 1.0));
    return fraction_of(s);
}

namespace {

// The neutral fraction of cell temperature bracket (lo, hi): bisection on
// the temperature until the trial temperature is the one that the equation
// of state gives for the fraction at it.
double bracketed_fraction(double lo, double hi, double e, double r, double f, double ip)
{
    double w = hi - lo;
    for (int pass = 1; pass <= 100; ++pass) {
        w = 0.5 * w;
        const double t = lo + w;
        const double xi = equilibrium_fraction(t, r);
        const double d = t - eos::temperature(f, e, xi, ip);
        if (d <= 0.0) lo = t;
        if (std::abs(w) < 1.0e-8 || d == 0.0) break;
    }
    return equilibrium_fraction(lo, r);
}

// One process meets the inverted bracket; the others would wait for it in
// the next exchange, so it ends the whole job.
[[noreturn]] void bounds_problem(double lo, double hi)
{
    strings::write_line(std::cout, "Temperature bounds problem", lo, hi);
    job_stop::abort_job();
}

}  // namespace

void neutral_fraction()
{
    const CV rho = cview(sd::rho), energy = cview(sd::energy);
    const auto xi = view(sd::xi_n);
    const double f = (sd::gamma - 1.0) * sd::ion_mass, ip = sd::ionise_pot, guard = constants::tiny_guard;
    // The bisection runs a data-dependent number of passes per cell.
    for_block({-1, sd::nx + 2, -1, sd::ny + 2, -1, sd::nz + 2}, [=](int i, int j, int k) QUOR3D_BODY {
        const double e = energy(i, j, k), r = rho(i, j, k);
        const double lo = f * std::max(0.5 * (e - ip), guard), hi = f * e;
        if (lo > hi) bounds_problem(lo, hi);
        xi(i, j, k) = bracketed_fraction(lo, hi, e, r, f, ip);
    });
}

void perpendicular_resistivity()
{
    const CV rho = cview(sd::rho), energy = cview(sd::energy), xi = cview(sd::xi_n), cv = cview(sd::cv);
    const CV b[3] = {cview(sd::bx), cview(sd::by), cview(sd::bz)};
    const auto eta_perp = view(sd::eta_perp);
    const double gm1 = sd::gamma - 1.0, mass = sd::ion_mass, ip = sd::ionise_pot, guard = constants::tiny_guard;
    for_block({0, sd::nx, 0, sd::ny, 0, sd::nz}, [=](int i, int j, int k) QUOR3D_BODY {
        const N n{i, j, k};
        const auto temperature = [&](N m) QUOR3D_BODY {
            return eos::temperature_via_pressure(gm1, mass, at(energy, m), at(xi, m), ip);
        };
        const double t = 0.125 * stencil::sum8(temperature, n);
        const double r = stencil::node_density(rho, cv, n);
        const double bx = stencil::corner_field<0>(b[0], n), by = stencil::corner_field<1>(b[1], n),
                     bz = stencil::corner_field<2>(b[2], n);
        const double b2 = bx * bx + by * by + bz * bz;
        const double x = std::min(ionisation_temperature / t, 15.0);
        const double s = r * (6.457013e23 * saha_c) / (6.210864258e26 * std::sqrt(t)) *
                         std::exp(x * 0.25 * (saha_c * t - 1.0)) / std::exp(-x);
        const double fn = fraction_of(s);
        eta_perp(i, j, k) = std::min(b2 * 6.56548e-11 * fn / std::max(1.0 - fn, guard) / (r * r) / std::sqrt(t), 10.0);
    });
}

// --- Newton cooling ------------------------------------------------------------

namespace {

// The row of the table entries v[0..n) (ascending, rows[] their table
// indices) nearest to r, the lowest table index on equal distances. The
// distances |v - r| grow (not strictly) away from r on either side, so the
// nearest entries are those next to the insertion point of r, and the ties
// among them are runs beside it; almost always each run has one element.
inline int nearest_sorted(const double* v, const int* rows, int n, int fallback, double r)
{
    if (n == 0) return fallback;
    const double* base = v;
    int len = n;
    while (len > 1) {
        const int half = len / 2;
        base = base[half] < r ? base + half : base;
        len -= half;
    }
    const int p = static_cast<int>(base - v) + (*base < r ? 1 : 0);  // first entry >= r
    double best = std::numeric_limits<double>::infinity();
    if (p < n) best = std::abs(v[p] - r);
    if (p > 0) best = std::min(best, std::abs(v[p - 1] - r));
    int row = INT_MAX;
    for (int q = p; q < n && std::abs(v[q] - r) == best; ++q) row = std::min(row, rows[q]);
    for (int q = p - 1; q >= 0 && std::abs(v[q] - r) == best; --q) row = std::min(row, rows[q]);
    // A density that is not a number is no nearer to one row than another:
    // the first row stands.
    return row == INT_MAX ? fallback : row;
}

// The table is fixed for the run, so its rows are sorted once, at the first
// call.
ReferenceRows sorted_rows;

}  // namespace

void ReferenceRows::build(const quor3d::Array1& rho_ref)
{
    first = rho_ref.lower(0);
    order.clear();
    for (int k = rho_ref.lower(0); k <= rho_ref.upper(0); ++k)
        if (!std::isnan(rho_ref(k))) order.push_back(k);  // never the nearest of anything
    std::sort(order.begin(), order.end(), [&rho_ref](int a, int b) {
        return rho_ref(a) < rho_ref(b) || (rho_ref(a) == rho_ref(b) && a < b);
    });
    value.resize(order.size());
    for (std::size_t q = 0; q < order.size(); ++q) value[q] = rho_ref(order[q]);
}

int ReferenceRows::nearest(double rho) const
{
    return nearest_sorted(value.data(), order.data(), static_cast<int>(value.size()), first, rho);
}

int nearest_to_zero(const quor3d::Array1& zc)
{
    int best = zc.lower(0);
    for (int k = zc.lower(0) + 1; k <= zc.upper(0); ++k)
        if (std::abs(zc(k)) < std::abs(zc(best))) best = k;
    return best;
}

double relaxation_time(double rho, double rho0)
{
    return std::min(tau0 * std::pow(rho / rho0, tau_exponent), tau_max);
}

void newton_relax()
{
    NewtonState& s = newton_state;
    if (s.first_call) {
        sorted_rows.build(sd::rho_ref);
        s.z0 = nearest_to_zero(sd::zc);
        if (s.z0 > sd::nz) s.run_loop = false;  // the whole block lies below z = 0
        s.first_call = false;
        s.z0 = std::max(s.z0, 1);
    }

    if (s.run_loop) {
        const double* v = sorted_rows.value.data();
        const int* rows = sorted_rows.order.data();
        const int n = static_cast<int>(sorted_rows.value.size());
        const int fallback = sorted_rows.first;
        const auto rho = quor3d::cview(sd::rho);
        const auto energy = quor3d::view(sd::energy);
        const auto t_ref = quor3d::cview(sd::t_ref), tau_ref = quor3d::cview(sd::tau_ref);
        const double dt = sd::dt, gm1 = sd::gamma - 1.0;
        quor3d::for_block({-1, sd::nx + 1, -1, sd::ny + 1, s.z0, sd::nz}, [=](int i, int j, int k) {
            const int row = nearest_sorted(v, rows, n, fallback, rho(i, j, k));
            const double a = dt / tau_ref(row);
            // Backward Euler of de/dt = (t_ref / (gamma - 1) - e) / tau_ref.
            energy(i, j, k) = (eos::ionised_energy(gm1, t_ref(row) * a) + energy(i, j, k)) / (a + 1.0);
        });
    }
    // The next step reads the ghost layers before anything else refreshes
    // them; on a block split along z they would still hold the neighbours'
    // energies from before the cooling, so the result would depend on the
    // process grid.
    boundary::energy_bcs();
}

}  // namespace emergence
