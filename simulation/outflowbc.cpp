#include "outflowbc.hpp"

#include <algorithm>
#include <cmath>

#include "constants.hpp"
#include "equation_of_state.hpp"
#include "shared_data.hpp"
#include "view.hpp"

namespace outflowbc {
namespace {

using constants::tiny_guard;
using quor3d::Array2;
using quor3d::Array3;
using View3 = quor3d::View3<double>;

// ---------------------------------------------------------------------------
// Wave solvers

// A wave running outward through the face or standing still carries the
// boundary values; one running inward carries the far values. A speed that
// is not a number fails the test and takes the far values.
template <class Carried>
const Carried& upwind(double direction, double speed, const Carried& boundary, const Carried& far)
{
    return direction * speed >= 0.0 ? boundary : far;
}

// Magnetic part of the total pressure normal to the face.
double magnetic_part(const std::array<double, 3>& b) { return 0.5 * (b[1] * b[1] + b[2] * b[2] - b[0] * b[0]); }

double gas_pressure(const PointState& s, double gamma) { return eos::ideal_pressure(gamma - 1.0, s.rho, s.energy); }

// The far impedances and the density correction divide by the far density
// and pressure; a far state without positive density and pressure offers no
// reservoir to draw incoming waves from.
bool usable_far(const PointState& far, double gamma) { return far.rho > 0.0 && gas_pressure(far, gamma) > 0.0; }

// The five- and seven-wave rules carry the transverse field as -Bn·Bt. The
// ghost's transverse field divides the incoming wave's -Bnf·Btf (and its
// velocity jump times the far impedance, which grows with |Bnf|) by the
// boundary's Bn, and the ghost's velocity divides the outgoing wave's
// -Bn·Bt by a far impedance proportional to |Bnf|: each side's values reach
// the ghost amplified by |Bnf/Bn| or |Bn/Bnf|, without bound as either
// field tends to zero (a field rising from noise-level values into an open
// face). The rule choice already counts a component below 0.01 of another
// as negligible; with the same factor the amplification stays below 100,
// and beyond it the three-wave rule, which keeps the boundary's transverse
// field, takes over. A normal field that is not a number fails the test too.
bool normal_fields_comparable(const PointState& bc, const PointState& far)
{
    const double bn = std::fabs(bc.b[0]), bnf = std::fabs(far.b[0]);
    return bn > 0.0 && 100.0 * bn >= bnf && 100.0 * bnf >= bn;
}

}  // namespace

PointState open_bcs_1(const PointState& bc, const PointState& far, double direction, double gamma)
{
    // Without a usable far state the face lets everything out: the ghost
    // takes the boundary state, as if every wave ran outward.
    if (!usable_far(far, gamma)) return bc;

    struct Carried {
        double P, M, V, R;  // total pressure, its magnetic part, normal velocity, density
    };
    const double mb = magnetic_part(bc.b);
    const double mf = magnetic_part(far.b);
    const double pf = gas_pressure(far, gamma);
    const Carried from_bc{gas_pressure(bc, gamma) + mb, mb, bc.v[0], bc.rho};
    const Carried from_far{pf + mf, mf, far.v[0], far.rho};

    const double vn = bc.v[0];
    const double cf =
        std::sqrt(eos::ideal_sound_speed2(gamma, bc.energy) + (bc.b[1] * bc.b[1] + bc.b[2] * bc.b[2]) / bc.rho);
    const double speed[3] = {vn + cf, vn - cf, vn};
    Carried w[3];
    for (int k = 0; k < 3; ++k) w[k] = upwind(direction, speed[k], from_bc, from_far);

    const double btf2 = far.b[1] * far.b[1] + far.b[2] * far.b[2];
    const double z = far.rho * std::sqrt(btf2 / far.rho + eos::sound_speed2(gamma, pf, far.rho));
    const double pstar = (w[0].P + w[1].P + (w[0].V - w[1].V) * z) / 2.0;

    PointState g;
    g.b = bc.b;
    g.v = {((w[0].P - w[1].P) / z + w[0].V + w[1].V) / 2.0, bc.v[1], bc.v[2]};
    g.rho = std::max(w[2].R + (pstar - w[2].P + w[2].M - mb) / eos::sound_speed2(gamma, pf, far.rho), tiny_guard);
    g.energy = eos::ideal_energy_stepwise(gamma - 1.0, g.rho, std::max(pstar - mb, tiny_guard));
    return g;
}

PointState open_bcs_2(const PointState& bc, const PointState& far, double direction, double gamma)
{
    if (!normal_fields_comparable(bc, far) || !usable_far(far, gamma)) return open_bcs_1(bc, far, direction, gamma);

    struct Carried {
        double P, M, LY, LZ, UX, UY, UZ, R;
    };
    const double bn = bc.b[0];
    const double bnf = far.b[0];
    const double mb = magnetic_part(bc.b);
    const double mf = magnetic_part(far.b);
    const double pf = gas_pressure(far, gamma);
    const Carried from_bc{gas_pressure(bc, gamma) + mb, mb, -bn * bc.b[1], -bn * bc.b[2],
                          bc.v[0], bc.v[1], bc.v[2], bc.rho};
    const Carried from_far{pf + mf, mf, -bnf * far.b[1], -bnf * far.b[2], far.v[0], far.v[1], far.v[2], far.rho};

    const double vn = bc.v[0];
    const double cs = std::sqrt(eos::ideal_sound_speed2(gamma, bc.energy));
    const double ca = std::sqrt(bn * bn / bc.rho);
    const double speed[5] = {vn + cs, vn - cs, vn + ca, vn - ca, vn};
    Carried w[5];
    for (int k = 0; k < 5; ++k) w[k] = upwind(direction, speed[k], from_bc, from_far);

    const double zs = far.rho * std::sqrt(eos::sound_speed2(gamma, pf, far.rho));
    const double za = far.rho * std::sqrt(bnf * bnf / far.rho);

    PointState g;
    g.b[0] = bn;
    g.b[1] = (w[2].LY + w[3].LY + (w[2].UY - w[3].UY) * za) / 2.0 / (-bn);
    g.b[2] = (w[2].LZ + w[3].LZ + (w[2].UZ - w[3].UZ) * za) / 2.0 / (-bn);
    g.v[1] = ((w[2].LY - w[3].LY) / za + w[2].UY + w[3].UY) / 2.0;
    g.v[2] = ((w[2].LZ - w[3].LZ) / za + w[2].UZ + w[3].UZ) / 2.0;
    g.v[0] = ((w[0].P - w[1].P) / zs + w[0].UX + w[1].UX) / 2.0;
    const double pstar = (w[0].P + w[1].P + zs * (w[0].UX - w[1].UX)) / 2.0;
    const double mstar = (g.b[1] * g.b[1] - bn * bn + g.b[2] * g.b[2]) / 2.0;
    g.rho = std::max(w[4].R + (pstar - w[4].P + w[4].M - mstar) / eos::sound_speed2(gamma, pf, far.rho), tiny_guard);
    g.energy = eos::ideal_energy_stepwise(gamma - 1.0, g.rho, std::max(pstar - mstar, tiny_guard));
    return g;
}

PointState open_bcs_3(const PointState& bc, const PointState& far, double direction, double gamma)
{
    // As in the five-wave rule, the field along the far transverse field is
    // recovered from -Bn times it.
    if (!normal_fields_comparable(bc, far) || !usable_far(far, gamma)) return open_bcs_1(bc, far, direction, gamma);

    // Frame of the far transverse field: axis 1 along it, axis 2 across.
    const double btf = std::sqrt(far.b[1] * far.b[1] + far.b[2] * far.b[2]);
    const double cos_t = far.b[1] / btf;
    const double sin_t = far.b[2] / btf;
    auto along = [&](const std::array<double, 3>& a) { return a[1] * cos_t + a[2] * sin_t; };
    auto across = [&](const std::array<double, 3>& a) { return a[2] * cos_t - a[1] * sin_t; };

    const double bn = bc.b[0];
    const double bnf = far.b[0];
    const double vn = bc.v[0];

    // Boundary speeds.
    const double cs2 = eos::ideal_sound_speed2(gamma, bc.energy);
    const double can2 = bn * bn / bc.rho;
    const double ca2 = can2 + (bc.b[1] * bc.b[1] + bc.b[2] * bc.b[2]) / bc.rho;
    const double delta = std::sqrt((cs2 + ca2) * (cs2 + ca2) - 4.0 * cs2 * can2);
    const double cf = std::sqrt((cs2 + ca2 + delta) / 2.0);
    const double cslow = std::sqrt((cs2 + ca2 - delta) / 2.0);
    const double can = std::sqrt(can2);
    const double speed[7] = {vn + cf, vn - cf, vn - cslow, vn + cslow, vn, vn + can, vn - can};

    // Far speeds.
    const double pf = gas_pressure(far, gamma);
    const double csf2 = eos::sound_speed2(gamma, pf, far.rho);
    const double canf2 = bnf * bnf / far.rho;
    const double caf2 = canf2 + btf * btf / far.rho;
    const double deltaf = std::sqrt((csf2 + caf2) * (csf2 + caf2) - 4.0 * csf2 * canf2);
    const double cff2 = (csf2 + caf2 + deltaf) / 2.0;
    const double cslf2 = (csf2 + caf2 - deltaf) / 2.0;

    struct Carried {
        double P, M, R, L, BZ, UY, UZ, UX;
    };
    const double mb = magnetic_part(bc.b);
    const double mf = magnetic_part(far.b);
    const Carried from_bc{gas_pressure(bc, gamma) + mb, mb, bc.rho, -bn * along(bc.b), across(bc.b),
                          along(bc.v), across(bc.v), vn};
    // The far velocity goes into the frame by the same rotation as the
    // boundary's, so both sides are compared in one frame.
    const Carried from_far{pf + mf, mf, far.rho, -bnf * btf, 0.0, along(far.v), across(far.v), far.v[0]};
    Carried w[7];
    for (int k = 0; k < 7; ++k) w[k] = upwind(direction, speed[k], from_bc, from_far);

    const double nf = far.rho * std::sqrt(cff2);
    const double ns = far.rho * std::sqrt(cslf2);
    const double xi = std::sqrt(canf2) * far.rho / bnf;
    const double alpha = -bnf * btf / far.rho;
    const double j = cff2 - canf2;
    const double k = cslf2 - canf2;

    // Pressure and field along the far transverse field: fast and slow pairs.
    const double a = w[0].L + w[1].L + (w[0].UY - w[1].UY) * nf;
    const double q = w[2].L + w[3].L - (w[2].UY - w[3].UY) * ns;
    const double rf = (w[0].P + w[1].P + (w[0].UX - w[1].UX) * nf) * j;
    const double rs = (w[2].P + w[3].P - (w[2].UX - w[3].UX) * ns) * k;
    const double pstar = ((a - q) * alpha + rf - rs) / 2.0 / (j - k);
    const double t = -(j - k) * alpha;
    const double by_f = (k * (a * alpha + rf) - j * (q * alpha + rs)) / 2.0 / t / (-bn);
    // Field across it: Alfven pair.
    const double bz_f = (w[6].BZ + w[5].BZ + (w[6].UZ - w[5].UZ) * xi) / 2.0;

    const double mstar = (bz_f * bz_f - bn * bn + by_f * by_f) / 2.0;
    PointState g;
    g.rho = std::max(w[4].R + (pstar - w[4].P + w[4].M - mstar) / cs2, tiny_guard);
    g.energy = eos::ideal_energy(gamma - 1.0, g.rho, std::max(pstar - mstar, tiny_guard));

    const double v_f = (w[0].L - w[1].L) / nf + w[0].UY + w[1].UY;
    const double y_s = (w[3].L - w[2].L) / ns + w[2].UY + w[3].UY;
    const double w_f = ((w[0].P - w[1].P) / nf + w[0].UX + w[1].UX) * j;
    const double x_s = ((w[3].P - w[2].P) / ns + w[2].UX + w[3].UX) * k;
    const double vy_f = ((v_f * alpha + w_f) * k - (y_s * alpha + x_s) * j) / 2.0 / t;
    const double vz_f = ((w[6].BZ - w[5].BZ) / xi + w[6].UZ + w[5].UZ) / 2.0;

    // Back to the face's component order.
    g.b = {bn, by_f * cos_t - bz_f * sin_t, bz_f * cos_t + by_f * sin_t};
    g.v = {((v_f - y_s) * alpha + (w_f - x_s)) / 2.0 / (j - k), vy_f * cos_t - vz_f * sin_t,
           vy_f * sin_t + vz_f * cos_t};
    return g;
}

PointState ghost_state(const PointState& bc, const PointState& far, double direction, double gamma)
{
    const double bt = std::sqrt(far.b[1] * far.b[1] + far.b[2] * far.b[2]);
    const double bn = std::fabs(far.b[0]);
    if (0.01 * bt >= bn) return open_bcs_1(bc, far, direction, gamma);  // in the face, or no field
    if (bt <= 0.01 * bn) return open_bcs_2(bc, far, direction, gamma);  // normal to the face
    return open_bcs_3(bc, far, direction, gamma);
}

// ---------------------------------------------------------------------------
// Faces

namespace {

// The six faces in the order they are treated; the order decides which
// face's values the shared edges and corners keep.
struct Face {
    int axis;
    bool upper;
    Array2* dv;
};

std::array<Face, 6> faces()
{
    return {{{0, true, &sd::dv_right},
             {0, false, &sd::dv_left},
             {1, true, &sd::dv_up},
             {1, false, &sd::dv_down},
             {2, true, &sd::dv_back},
             {2, false, &sd::dv_front}}};
}

bool is_open(const Face& f)
{
    return sd::face_kind(f.axis, f.upper) == constants::bc_open && sd::neighbour(f.axis, f.upper) == MPI_PROC_NULL;
}

// The face's rotation, in one place. Component order (normal first): an x
// face (x, y, z), a y face (y, x, z), a z face (z, y, x). Transverse point
// (t1, t2) of the face: (iy, iz), (ix, iz), (ix, iy).
template <int Axis>
struct Rotation {
    static constexpr std::array<int, 3> order = Axis == 0 ? std::array<int, 3>{0, 1, 2}
                                                : Axis == 1 ? std::array<int, 3>{1, 0, 2}
                                                            : std::array<int, 3>{2, 1, 0};
    static constexpr int t1 = Axis == 0 ? 1 : 0;
    static constexpr int t2 = Axis == 2 ? 1 : 2;

    // Element at normal layer l of transverse point (a, b).
    static double& at(const View3& f, int l, int a, int b)
    {
        if constexpr (Axis == 0) return f(l, a, b);
        else if constexpr (Axis == 1) return f(a, l, b);
        else return f(a, b, l);
    }
};

// Layers along the face normal. Cell-centred arrays (rho, energy, the two
// transverse field components) and node or normal-face arrays (velocity,
// normal field) sit at different indices.
struct Layer {
    int cell;
    int node;
};
struct Layers {
    Layer boundary, ghost, far;
};

Layers layers(int n, bool upper)
{
    if (upper) return {{n, n}, {n + 1, n + 1}, {n + 2, n + 2}};
    return {{1, 0}, {0, -1}, {-1, -2}};
}

// Views of the fields a face reads and writes, vector components in the
// face's order.
template <int Axis>
struct FaceFields {
    using R = Rotation<Axis>;
    View3 rho, energy;
    View3 v[3];
    View3 b[3];

    FaceFields() : rho(quor3d::view(sd::rho)), energy(quor3d::view(sd::energy))
    {
        Array3* vel[3] = {&sd::vx, &sd::vy, &sd::vz};
        Array3* mag[3] = {&sd::bx, &sd::by, &sd::bz};
        for (int c = 0; c < 3; ++c) {
            v[c] = quor3d::view(*vel[R::order[c]]);
            b[c] = quor3d::view(*mag[R::order[c]]);
        }
    }

    PointState load(Layer l, int a, int b2) const
    {
        PointState s;
        s.rho = R::at(rho, l.cell, a, b2);
        s.energy = R::at(energy, l.cell, a, b2);
        for (int c = 0; c < 3; ++c) s.v[c] = R::at(v[c], l.node, a, b2);
        s.b[0] = R::at(b[0], l.node, a, b2);
        s.b[1] = R::at(b[1], l.cell, a, b2);
        s.b[2] = R::at(b[2], l.cell, a, b2);
        return s;
    }

    void store_velocity(const std::array<double, 3>& vel, Layer l, int a, int b2) const
    {
        for (int c = 0; c < 3; ++c) R::at(v[c], l.node, a, b2) = vel[c];
    }

    void store(const PointState& s, Layer l, int a, int b2) const
    {
        R::at(rho, l.cell, a, b2) = s.rho;
        R::at(energy, l.cell, a, b2) = s.energy;
        R::at(b[0], l.node, a, b2) = s.b[0];
        R::at(b[1], l.cell, a, b2) = s.b[1];
        R::at(b[2], l.cell, a, b2) = s.b[2];
        store_velocity(s.v, l, a, b2);
    }
};

double speed(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

template <int Axis>
void treat_face(bool upper, const Array2& dv)
{
    using R = Rotation<Axis>;
    const FaceFields<Axis> fields;
    const Layers l = layers(sd::cells(Axis), upper);
    const double direction = upper ? 1.0 : -1.0;
    const int n1 = sd::cells(R::t1);
    const int n2 = sd::cells(R::t2);
    for (int b = -1; b <= n2 + 1; ++b) {
        for (int a = -1; a <= n1 + 1; ++a) {
            const PointState bc = fields.load(l.boundary, a, b);
            const PointState far = fields.load(l.far, a, b);
            const PointState ghost = ghost_state(bc, far, direction, sd::gamma);
            std::array<double, 3> v_now;
            for (int c = 0; c < 3; ++c) v_now[c] = R::at(fields.v[c], l.ghost.node, a, b);
            // Write the characteristic state only where the last step changed
            // the boundary velocity by more than the ghost state would; a
            // solver result that is not a number never passes.
            if (std::fabs(dv(a, b)) > std::fabs(speed(v_now) - speed(ghost.v)))
                fields.store(ghost, l.ghost, a, b);
            else
                fields.store_velocity(bc.v, l.ghost, a, b);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Operations

double damping_factor(double z) { return 0.5 * (1.0 - std::tanh((z - 60.0) / 15.0)); }

void damp_boundaries()
{
    if (!sd::damping) return;
    const int nx = sd::nx, ny = sd::ny, nz = sd::nz;
    const View3 vx = quor3d::view(sd::vx), vy = quor3d::view(sd::vy), vz = quor3d::view(sd::vz);
    const quor3d::View1<const double> zc = quor3d::cview(sd::zc);
    for (int iz = -2; iz <= nz + 2; ++iz) {
        // No cell centre exists below cell -1: the lowest ghost layer uses
        // the height continued by one centre distance.
        const double z = iz >= -1 ? zc(iz) : 2.0 * zc(-1) - zc(0);
        const double f = damping_factor(z);
        for (int iy = -2; iy <= ny + 2; ++iy) {
            QUOR3D_SIMD
            for (int ix = -2; ix <= nx + 2; ++ix) {
                vx(ix, iy, iz) *= f;
                vy(ix, iy, iz) *= f;
                vz(ix, iy, iz) *= f;
            }
        }
    }
}

void open_bcs()
{
    if (!sd::farfield) return;
    for (const Face& f : faces()) {
        if (!is_open(f)) continue;
        switch (f.axis) {
        case 0: treat_face<0>(f.upper, *f.dv); break;
        case 1: treat_face<1>(f.upper, *f.dv); break;
        default: treat_face<2>(f.upper, *f.dv); break;
        }
    }
}

}  // namespace outflowbc
