#include "emergence.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "constants.hpp"
#include "node_stencils.hpp"
#include "procgrid.hpp"
#include "shared_data.hpp"
#include "strings.hpp"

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

// Neutral fraction of the ionisation equilibrium at temperature t and
// density r.
double equilibrium_fraction(double t, double r)
{
    const double x = ionisation_temperature / t;
    const double s = r * 6.457013e23 * saha_c / (std::sqrt(t) * 6.210864258e26) *
                     std::exp(x * ((saha_c * t - 1.0) * 0.25 + 1.0));
    return fraction_of(s);
}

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
        const double d = t - (e - (1.0 - xi) * ip) * f / (2.0 - xi);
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
    procgrid::abort_job();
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
        const double t = 0.125 * stencil::sum8(
                                     [&](N m) QUOR3D_BODY {
                                         const double x = at(xi, m);
                                         return (at(energy, m) - (1.0 - x) * ip) * gm1 * mass / (2.0 - x);
                                     },
                                     n);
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

// Not built yet: the plasma is fully ionised and nothing cools.
void newton_relax() {}

}  // namespace emergence
