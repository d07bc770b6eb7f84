#include "emergence.hpp"

#include "shared_data.hpp"

namespace emergence {

// Not built yet: the plasma is fully ionised and nothing cools.
void neutral_fraction() {}
void perpendicular_resistivity() {}

}  // namespace emergence

// --- Newton cooling ------------------------------------------------------------

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "boundary.hpp"
#include "view.hpp"

namespace emergence {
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

ReferenceRows sorted_rows;  // rebuilt by every call; its storage is kept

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
        s.z0 = nearest_to_zero(sd::zc);
        if (s.z0 > sd::nz) s.run_loop = false;  // the whole block lies below z = 0
        s.first_call = false;
        s.z0 = std::max(s.z0, 1);
    }

    if (s.run_loop) {
        sorted_rows.build(sd::rho_ref);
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
            energy(i, j, k) = (t_ref(row) * a / gm1 + energy(i, j, k)) / (a + 1.0);
        });
    }
    // The next step reads the ghost layers before anything else refreshes
    // them; on a block split along z they would still hold the neighbours'
    // energies from before the cooling, so the result would depend on the
    // process grid.
    boundary::energy_bcs();
}

}  // namespace emergence
