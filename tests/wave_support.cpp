#include "wave_support.hpp"

#include <mpi.h>

#include <cmath>
#include <numbers>

#include "boundary.hpp"
#include "constants.hpp"
#include "movestep.hpp"
#include "outflowbc.hpp"
#include "quor3d.hpp"
#include "remap.hpp"
#include "remap_support.hpp"
#include "shared_data.hpp"
#include "state_support.hpp"
#include "view.hpp"

namespace quor3d_test {

namespace {

using quor3d::Array1;
using quor3d::Array3;
using Vec = std::array<double, 3>;
constexpr double two_pi = 2.0 * std::numbers::pi;

Vec cross(const Vec& a, const Vec& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec scaled(const Vec& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
Vec sum(const Vec& a, const Vec& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// The starting state, for the error measures.
struct Start {
    Array3 rho, energy, vx, vy, vz, bx, by, bz;
    double amplitude = 0.0;
} start;

Array3* const fields[] = {&sd::rho, &sd::energy, &sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz};

// Moves the nodes of every axis by a smooth periodic map, each axis its
// own, ghost nodes included: cell widths vary by a factor of about three
// along x, two along y and 2.5 along z, and every ghost cell is as wide as
// its periodic image. (A stretched axis of the set-up extrapolates its
// ghost nodes, which a periodic box cannot take.)
void warp_periodic_grid()
{
    const double strength[3] = {0.5, 0.33, 0.43}, shift[3] = {0.0, 0.3, 0.6};
    Array1* global[3] = {&sd::xb_global, &sd::yb_global, &sd::zb_global};
    Array1* b[3] = {&sd::xb, &sd::yb, &sd::zb};
    Array1* c[3] = {&sd::xc, &sd::yc, &sd::zc};
    Array1* db[3] = {&sd::dxb, &sd::dyb, &sd::dzb};
    Array1* dc[3] = {&sd::dxc, &sd::dyc, &sd::dzc};
    double least = HUGE_VAL;
    for (int d = 0; d < 3; ++d) {
        const int ng = d == 0 ? sd::nx_global : d == 1 ? sd::ny_global : sd::nz_global;
        const int n = sd::cells(d), first = n * sd::coordinates[2 - d];
        const double start = (*global[d])(0), length = (*global[d])(ng) - start;
        const auto node = [&](int g) {
            const double s = static_cast<double>(g) / ng;
            const double bend = std::sin(two_pi * (s - shift[d])) + std::sin(two_pi * shift[d]);
            return start + length * (s + strength[d] * bend / two_pi);
        };
        for (int g = -2; g <= ng + 2; ++g) (*global[d])(g) = node(g);
        for (int i = -2; i <= n + 2; ++i) (*b[d])(i) = node(first + i);
        const auto centre = [&](int i) { return 0.5 * (node(first + i) + node(first + i - 1)); };
        for (int i = -1; i <= n + 2; ++i) {
            (*c[d])(i) = centre(i);
            (*db[d])(i) = node(first + i) - node(first + i - 1);
            (*dc[d])(i) = centre(i + 1) - centre(i);
        }
        for (int i = 1; i <= n; ++i) least = std::min(least, (*db[d])(i));
    }
    quor3d::for_block(quor3d::whole(sd::cv),
                      [](int i, int j, int k) { sd::cv(i, j, k) = (sd::dxb(i) * sd::dyb(j)) * sd::dzb(k); });
    MPI_Allreduce(&least, &sd::min_grid_spacing, 1, MPI_DOUBLE, MPI_MIN, sd::comm);
}

// The periodic box of `w` below z = 0, gravity, viscosity, resistivity
// off, and the wave frame: k one wavelength across the box along each axis
// of the plane, e1 across k, half in the plane and half out of it (so that
// every component varies along both axes of the plane), e2 = k x e1.
struct Frame {
    Vec k, origin, kh, e1, e2;
    double kk;
    double phase(double x, double y, double z) const
    {
        return k[0] * (x - origin[0]) + k[1] * (y - origin[1]) + k[2] * (z - origin[2]);
    }
};

Frame make_box(const WaveSetup& w)
{
    using constants::bc_periodic;
    const int a0 = w.plane[0], a1 = w.plane[1], third = 3 - a0 - a1;
    StateOptions o;
    o.procs = w.procs;
    o.cells = {w.across, w.across, w.across};
    o.cells[a0] = o.cells[a1] = w.n;
    for (int a : {a0, a1}) o.domain[2 * a + 1] = 1.0;
    o.domain[2 * third + 1] = static_cast<double>(w.across) / w.n;
    o.domain[4] -= 2.0;
    o.domain[5] -= 2.0;
    o.faces = {bc_periodic, bc_periodic, bc_periodic, bc_periodic, bc_periodic, bc_periodic};
    o.gamma = 5.0 / 3.0;
    make_state(o);
    if (w.warped) warp_periodic_grid();
    sd::grav.fill(0.0);
    sd::visc1 = sd::visc2 = 0.0;
    sd::dt_multiplier = 0.8;
    sd::rke = false;
    sd::resistivemhd = false;
    sd::include_neutrals = sd::partially_ionized = false;

    const Array1* global[3] = {&sd::xb_global, &sd::yb_global, &sd::zb_global};
    const int n_global[3] = {sd::nx_global, sd::ny_global, sd::nz_global};
    Frame f{};
    for (int a : {a0, a1}) {
        f.origin[a] = (*global[a])(0);
        f.k[a] = two_pi / ((*global[a])(n_global[a]) - f.origin[a]);
    }
    f.kk = std::sqrt(dot(f.k, f.k));
    f.kh = scaled(f.k, 1.0 / f.kk);
    Vec p{0, 0, 0}, q{0, 0, 0};
    p[a0] = -f.kh[a1];
    p[a1] = f.kh[a0];
    q[third] = 1.0;
    f.e1 = sum(scaled(p, 0.5), scaled(q, std::sqrt(0.75)));
    f.e2 = cross(f.kh, f.e1);
    return f;
}

// The field b0 plus the curl of the potential `pot`(component, x, y, z),
// taken around each face from the potential at its edges: no cell gains
// net flux.
template <typename Pot>
void set_field(const Vec& b0, Pot pot)
{
    const Array1 &xb = sd::xb, &yb = sd::yb, &zb = sd::zb, &xc = sd::xc, &yc = sd::yc, &zc = sd::zc;
    const Array1 &dxb = sd::dxb, &dyb = sd::dyb, &dzb = sd::dzb;
    for (int kz = 0; kz <= sd::nz; ++kz)
        for (int jy = 0; jy <= sd::ny; ++jy)
            for (int ix = 0; ix <= sd::nx; ++ix) {
                // d_y_z: derivative along y of the potential's z component.
                if (jy > 0 && kz > 0) {
                    const double d_y_z = (pot(2, xb(ix), yb(jy), zc(kz)) - pot(2, xb(ix), yb(jy - 1), zc(kz))) / dyb(jy);
                    const double d_z_y = (pot(1, xb(ix), yc(jy), zb(kz)) - pot(1, xb(ix), yc(jy), zb(kz - 1))) / dzb(kz);
                    sd::bx(ix, jy, kz) = b0[0] + d_y_z - d_z_y;
                }
                if (ix > 0 && kz > 0) {
                    const double d_z_x = (pot(0, xc(ix), yb(jy), zb(kz)) - pot(0, xc(ix), yb(jy), zb(kz - 1))) / dzb(kz);
                    const double d_x_z = (pot(2, xb(ix), yb(jy), zc(kz)) - pot(2, xb(ix - 1), yb(jy), zc(kz))) / dxb(ix);
                    sd::by(ix, jy, kz) = b0[1] + d_z_x - d_x_z;
                }
                if (ix > 0 && jy > 0) {
                    const double d_x_y = (pot(1, xb(ix), yc(jy), zb(kz)) - pot(1, xb(ix - 1), yc(jy), zb(kz))) / dxb(ix);
                    const double d_y_x = (pot(0, xc(ix), yb(jy), zb(kz)) - pot(0, xc(ix), yb(jy - 1), zb(kz))) / dyb(jy);
                    sd::bz(ix, jy, kz) = b0[2] + d_x_y - d_y_x;
                }
            }
}

void keep_start(double amplitude)
{
    boundary::boundary_conditions();
    Array3* copies[] = {&start.rho, &start.energy, &start.vx, &start.vy, &start.vz, &start.bx, &start.by, &start.bz};
    for (int f = 0; f < 8; ++f) *copies[f] = fields[f]->copy();
    start.amplitude = amplitude;
}

}  // namespace

double make_wave(const WaveSetup& w)
{
    const Frame f = make_box(w);
    const Vec kh = f.kh, e1 = f.e1, e2 = f.e2;
    const double kk = f.kk;

    // rho 1, sound speed 1, |B| = 1 at 30 degrees to k: fast, Alfven and
    // slow speeds sqrt(1.5), sqrt(0.75), sqrt(0.5).
    const double rho0 = 1.0, gamma = sd::gamma, p0 = 1.0 / gamma;
    const double b_par = std::sqrt(0.75), b_perp = 0.5;
    const Vec b0 = sum(scaled(kh, b_par), scaled(e1, b_perp));
    const double a2 = gamma * p0 / rho0, b2 = 1.0 / rho0;
    Vec v{}, b{};
    double rho1 = 0.0, p1 = 0.0, c = 0.0;
    if (w.mode == Mode::alfven) {
        c = b_par / std::sqrt(rho0);
        v = e2;
        b = scaled(e2, -b_par / c);
    } else {
        const double root = std::sqrt((a2 + b2) * (a2 + b2) - 4.0 * a2 * b_par * b_par / rho0);
        c = std::sqrt(0.5 * (a2 + b2 + (w.mode == Mode::fast ? root : -root)));
        const double vk = 1.0, v1 = -b_par * b_perp / (rho0 * c * c - b_par * b_par);
        const double norm = 1.0 / std::max(std::abs(vk), std::abs(v1));
        v = sum(scaled(kh, vk * norm), scaled(e1, v1 * norm));
        b = scaled(e1, (b_perp * vk - b_par * v1) * norm / c);
        rho1 = rho0 * vk * norm / c;
        p1 = gamma * p0 * vk * norm / c;
    }
    const double amp = w.amplitude;
    const auto phase = [f](double x, double y, double z) { return f.phase(x, y, z); };

    const auto rho = [=](double x, double y, double z) { return rho0 + amp * rho1 * std::sin(phase(x, y, z)); };
    set_cells(sd::rho, rho);
    set_cells(sd::energy, [=](double x, double y, double z) {
        return (p0 + amp * p1 * std::sin(phase(x, y, z))) / ((gamma - 1.0) * rho(x, y, z));
    });
    Array3* vel[3] = {&sd::vx, &sd::vy, &sd::vz};
    for (int d = 0; d < 3; ++d)
        set_nodes(*vel[d], [=](double x, double y, double z) { return amp * v[d] * std::sin(phase(x, y, z)); });
    // b sin(phase) is the curl of (k x b) / k^2 cos(phase).
    const Vec a = scaled(cross(f.k, b), amp / (kk * kk));
    set_field(b0, [&](int d, double x, double y, double z) { return a[d] * std::cos(phase(x, y, z)); });
    keep_start(amp);
    return two_pi / (kk * c);
}

double make_force_free_field(const WaveSetup& w, double eta)
{
    const Frame f = make_box(w);
    sd::rho.fill(1.0);
    sd::energy.fill(1.0);
    for (auto* v : {&sd::vx, &sd::vy, &sd::vz}) v->fill(0.0);
    // B = e1 cos(phase) + e2 sin(phase), of uniform strength, whose curl is
    // -k B: the curl of -B / k.
    set_field({0, 0, 0}, [&](int d, double x, double y, double z) {
        const double ph = f.phase(x, y, z);
        return -(f.e1[d] * std::cos(ph) + f.e2[d] * std::sin(ph)) / f.kk;
    });
    sd::resistivemhd = true;
    sd::eta_background = eta;
    sd::j_max = 1.0e10;  // the background resistivity everywhere
    keep_start(1.0);
    return eta * f.kk * f.kk;
}

double field_decay_error(double factor)
{
    const Array3* copies[] = {&start.bx, &start.by, &start.bz};
    const Array3* now[] = {&sd::bx, &sd::by, &sd::bz};
    double local = 0.0;
    for (int f = 0; f < 3; ++f)
        for (int k = 1; k <= sd::nz; ++k)
            for (int j = 1; j <= sd::ny; ++j)
                for (int i = 1; i <= sd::nx; ++i)
                    local += std::abs((*now[f])(i, j, k) - (*copies[f])(i, j, k) * factor);
    double total = 0.0;
    MPI_Allreduce(&local, &total, 1, MPI_DOUBLE, MPI_SUM, sd::comm);
    return total / (static_cast<double>(sd::nx_global) * sd::ny_global * sd::nz_global);
}

namespace {

// One pass of the main loop, its step at most `longest` long.
void main_loop_pass(int step, double longest)
{
    movestep::resistivity_and_time_step();
    sd::dt = std::min(sd::dt, longest);
    movestep::lagrangian_step();
    remap::eulerian_remap(step);
    if (sd::rke) remap::energy_correction();
    if (sd::any_open) {
        outflowbc::open_bcs();
        boundary::boundary_conditions();
    }
    quor3d::apply_density_floor();
}

}  // namespace

bool run_until(double t_end)
{
    movestep::resistivity_and_time_step();
    const int most = 3 * static_cast<int>(std::ceil((t_end - sd::time) / sd::dt)) + 10;
    for (int step = 1; sd::time < t_end; ++step) {
        if (step > most) return false;
        main_loop_pass(step, t_end - sd::time);
    }
    return true;
}

void run_steps(int steps)
{
    for (int step = 1; step <= steps; ++step) main_loop_pass(step, HUGE_VAL);
}

double wave_error()
{
    const Array3* copies[] = {&start.rho, &start.energy, &start.vx, &start.vy, &start.vz, &start.bx, &start.by, &start.bz};
    double local = 0.0;
    for (int f = 0; f < 8; ++f) {
        const Array3 &now = *fields[f], &before = *copies[f];
        for (int k = 1; k <= sd::nz; ++k)
            for (int j = 1; j <= sd::ny; ++j)
                for (int i = 1; i <= sd::nx; ++i) local += std::abs(now(i, j, k) - before(i, j, k));
    }
    double total = 0.0;
    MPI_Allreduce(&local, &total, 1, MPI_DOUBLE, MPI_SUM, sd::comm);
    const double points = static_cast<double>(sd::nx_global) * sd::ny_global * sd::nz_global;
    return total / points / start.amplitude;
}

std::vector<double> gathered_state()
{
    std::vector<double> out;
    for (const Array3* f : fields) {
        const std::vector<double> g = gather(*f);
        out.insert(out.end(), g.begin(), g.end());
    }
    return out;
}

}  // namespace quor3d_test
