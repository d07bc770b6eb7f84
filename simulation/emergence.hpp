// Partially ionised plasma physics and Newton cooling.
#pragma once

namespace emergence {

// Neutral fraction `xi_n` of every cell, ghost layers included, from the
// equation of state and the ionisation equilibrium. Ends the job when a
// cell's temperature bracket is inverted (energy not positive).
void neutral_fraction();

// Neutral fraction of the ionisation equilibrium at temperature t and
// density r.
double equilibrium_fraction(double t, double r);

// Perpendicular (Cowling) resistivity `eta_perp` at the nodes 0..n, at most
// 10.
void perpendicular_resistivity();

void newton_relax();

}  // namespace emergence

// --- Newton cooling ------------------------------------------------------------

#include <vector>

#include "array.hpp"

namespace emergence {

// Kept between calls of newton_relax, fixed by the first: the first relaxed
// layer and whether this process relaxes at all.
struct NewtonState {
    bool first_call = true;
    int z0 = 1;
    bool run_loop = true;
};
inline NewtonState newton_state;

// Relaxation time of the reference table at density rho, rho0 being the
// reference density at z = 0: radiative relaxation near the visible surface
// falls steeply with density, tau = tau0 (rho / rho0)^-1.7, capped where the
// thin upper atmosphere would make it endless.
inline constexpr double tau0 = 0.1;
inline constexpr double tau_exponent = -1.7;
inline constexpr double tau_max = 1.0e4;
double relaxation_time(double rho, double rho0);

// Index of the element of zc nearest to 0 over its whole range, the lowest
// index on ties.
int nearest_to_zero(const quor3d::Array1& zc);

// The rows of a reference density table sorted by density, for the search
// of the nearest row.
struct ReferenceRows {
    std::vector<double> value;  // densities, ascending (NaN left out)
    std::vector<int> order;     // their table indices; equal densities by index
    int first = 0;              // the table's first index
    void build(const quor3d::Array1& rho_ref);
    // Index of the row whose density is nearest rho, by absolute difference,
    // the lowest index on ties.
    int nearest(double rho) const;
};

}  // namespace emergence
