// Open faces: the characteristic wave solvers as pure functions, the face
// driver on one process for each face, the restart fill and the damping layer.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "constants.hpp"
#include "outflowbc.hpp"
#include "shared_data.hpp"
#include "state_support.hpp"

using constants::bc_open;
using constants::bc_other;
using constants::bc_periodic;
using constants::tiny_guard;
using outflowbc::PointState;
using quor3d::Array2;
using quor3d::Array3;

namespace {

using Rule = PointState (*)(const PointState&, const PointState&, double, double);

struct NamedRule {
    const char* name;
    Rule rule;
};
const NamedRule rules[] = {{"three-wave", outflowbc::open_bcs_1},
                           {"five-wave", outflowbc::open_bcs_2},
                           {"seven-wave", outflowbc::open_bcs_3}};

std::string show(const PointState& s)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, "rho %.17g e %.17g v (%.17g %.17g %.17g) b (%.17g %.17g %.17g)", s.rho, s.energy,
                  s.v[0], s.v[1], s.v[2], s.b[0], s.b[1], s.b[2]);
    return buf;
}

void expect_state_near(const PointState& got, const PointState& want, double tol, const std::string& what)
{
    auto near = [&](double g, double w) { return std::fabs(g - w) <= tol * (1.0 + std::fabs(w)); };
    bool ok = near(got.rho, want.rho) && near(got.energy, want.energy);
    for (int c = 0; c < 3; ++c) ok = ok && near(got.v[c], want.v[c]) && near(got.b[c], want.b[c]);
    EXPECT_TRUE(ok) << what << "\n got  " << show(got) << "\n want " << show(want);
}

bool finite(const PointState& s)
{
    bool ok = std::isfinite(s.rho) && std::isfinite(s.energy);
    for (int c = 0; c < 3; ++c) ok = ok && std::isfinite(s.v[c]) && std::isfinite(s.b[c]);
    return ok;
}

// gamma = 2 keeps the sound speeds round: c_s^2 = 2 e.
constexpr double g2 = 2.0;

// A boundary and a far state with an oblique field (every rule applies).
PointState boundary_state(double vn)
{
    return {1.2, 0.6, {vn, 0.15, -0.1}, {0.7, 0.4, -0.3}};
}
PointState far_state(double vn)
{
    return {0.9, 0.8, {vn, -0.05, 0.2}, {0.7, 0.5, 0.25}};
}

}  // namespace

// ---------------------------------------------------------------------------
// Wave solvers

TEST(WaveSolvers, OutgoingOrStandingWavesReturnTheBoundaryState)
{
    // Every rule, both face sides: a normal velocity beyond the fastest
    // boundary speed sends every wave out; vn = c_f exactly leaves the slowest
    // wave standing (gamma 2, e 0.5, field along the normal of strength
    // sqrt(rho) make c_s = c_a = c_f = 1).
    const PointState standing_bc{1.0, 0.5, {1.0, 0.2, -0.1}, {1.0, 0.0, 0.0}};
    const PointState standing_far{0.7, 0.9, {0.3, 0.4, 0.5}, {1.0, 0.3, 0.2}};
    struct Case {
        PointState bc, far;
        double direction;
    };
    const Case cases[] = {
        {boundary_state(5.0), far_state(-1.0), 1.0},
        {boundary_state(-5.0), far_state(1.0), -1.0},
        {standing_bc, standing_far, 1.0},
        {[&] { auto s = standing_bc; s.v[0] = -1.0; return s; }(), standing_far, -1.0},
    };
    for (const auto& r : rules)
        for (const auto& c : cases)
            expect_state_near(r.rule(c.bc, c.far, c.direction, g2), c.bc, 1e-13,
                              std::string(r.name) + " side " + std::to_string(c.direction));
}

TEST(WaveSolvers, StandingEntropyWaveCarriesTheBoundaryDensity)
{
    // vn = 0: the entropy wave stands on both sides. Boundary and far state
    // differ only in density (same pressure, velocity and field), so whatever
    // the other waves carry, the density is the entropy wave's.
    PointState bc{1.0, 0.5, {0.0, 0.1, 0.2}, {0.6, 0.3, 0.2}};
    PointState far = bc;
    far.rho = 2.0;
    far.energy = 0.25;
    for (const auto& r : rules)
        for (double s : {1.0, -1.0})
            expect_state_near(r.rule(bc, far, s, g2), bc, 1e-13, std::string(r.name) + " side " + std::to_string(s));
}

TEST(WaveSolvers, IncomingWavesReturnTheFarState)
{
    for (double s : {1.0, -1.0}) {
        // Same normal field on both sides: the five- and seven-wave rules
        // return the far state itself.
        const PointState bc = boundary_state(-5.0 * s);
        const PointState far = far_state(0.3 * s);
        PointState want_far = far;
        for (const auto& r : {rules[1], rules[2]})
            expect_state_near(r.rule(bc, far, s, g2), want_far, 1e-12, std::string(r.name) + " side " + std::to_string(s));

        // The three-wave rule keeps the boundary field and transverse velocity
        // and corrects the far density for the change of magnetic pressure.
        const double pf = (g2 - 1.0) * far.rho * far.energy;
        const double mb = 0.5 * (0.4 * 0.4 + 0.3 * 0.3 - 0.7 * 0.7);
        const double mf = 0.5 * (0.5 * 0.5 + 0.25 * 0.25 - 0.7 * 0.7);
        PointState want1 = bc;
        want1.v[0] = far.v[0];
        want1.rho = far.rho + (mf - mb) / (g2 * pf / far.rho);
        want1.energy = (pf + mf - mb) / (g2 - 1.0) / want1.rho;
        expect_state_near(outflowbc::open_bcs_1(bc, far, s, g2), want1, 1e-12, "three-wave side " + std::to_string(s));

        // ... and with the boundary field equal to the far field it returns
        // the far density and energy exactly.
        PointState same_field = bc;
        same_field.b = far.b;
        PointState want_same = same_field;
        want_same.v[0] = far.v[0];
        want_same.rho = far.rho;
        want_same.energy = far.energy;
        expect_state_near(outflowbc::open_bcs_1(same_field, far, s, g2), want_same, 1e-14,
                          "three-wave, same field, side " + std::to_string(s));
    }
}

TEST(WaveSolvers, SevenWaveFrameIsTheIdentityWhenTheFarFieldLiesAlongTheFirstAxis)
{
    // Far transverse field along +t1 (theta = 0). With vn small the Alfven
    // pair splits: the outgoing wave carries the boundary's across-field
    // components unrotated (BZ = Bt2, UZ = vt2), the incoming one the far
    // values (BZ = 0, UZ = vt2f), and the result lands in slot 2 unrotated.
    const PointState bc{1.0, 0.5, {0.05, 0.1, 0.3}, {0.8, 0.2, 0.4}};
    const PointState far{0.9, 0.6, {0.0, 0.2, -0.25}, {0.8, 0.6, 0.0}};
    const PointState g = outflowbc::open_bcs_3(bc, far, 1.0, g2);
    const double xi = std::sqrt(0.8 * 0.8 / 0.9) * 0.9 / 0.8;
    EXPECT_NEAR(g.b[2], (0.0 + 0.4 + (-0.25 - 0.3) * xi) / 2.0, 1e-14);
    EXPECT_NEAR(g.v[2], ((0.0 - 0.4) / xi + (-0.25) + 0.3) / 2.0, 1e-14);
    EXPECT_EQ(g.b[0], 0.8);
}

TEST(WaveSolvers, SevenWaveRuleTurnsWithTheTransverseComponents)
{
    // Turning every transverse vector of both states about the normal turns
    // the result the same way: the frame of the far field is followed, with
    // waves going both ways (vn small).
    const PointState bc{1.0, 0.5, {0.05, 0.1, 0.3}, {0.8, 0.2, 0.4}};
    const PointState far{0.9, 0.6, {-0.1, 0.2, -0.25}, {0.8, 0.6, 0.0}};
    auto turn = [](PointState s, double phi) {
        const double c = std::cos(phi), sn = std::sin(phi);
        auto rot = [&](std::array<double, 3>& a) {
            const double a1 = a[1] * c - a[2] * sn, a2 = a[1] * sn + a[2] * c;
            a[1] = a1;
            a[2] = a2;
        };
        rot(s.v);
        rot(s.b);
        return s;
    };
    for (double s : {1.0, -1.0}) {
        const PointState base = outflowbc::open_bcs_3(bc, far, s, g2);
        ASSERT_TRUE(finite(base));
        for (double phi : {0.7, 1.5707963267948966, 3.141592653589793, -2.2}) {
            const PointState got = outflowbc::open_bcs_3(turn(bc, phi), turn(far, phi), s, g2);
            expect_state_near(got, turn(base, phi), 1e-12, "angle " + std::to_string(phi));
        }
    }
}

TEST(WaveSolvers, DensityCorrectionDivisors)
{
    // A standing entropy wave (vn = 0) carries the boundary density rho_b and
    // gas pressure p_b; the new gas pressure p* differs from p_b through the
    // incoming waves. rho - rho_b = (p* - p_b) / divisor, with the far
    // gamma p_f / rho_f in the three- and five-wave rules and the boundary
    // gamma (gamma - 1) e_b in the seven-wave rule; the two differ here.
    const PointState bc{1.0, 0.5, {0.0, 0.1, 0.0}, {0.6, 0.2, 0.1}};
    const PointState far{0.8, 1.5, {0.0, 0.1, 0.0}, {0.6, 0.2, 0.1}};
    const double far_divisor = g2 * (g2 - 1.0) * far.energy;  // gamma p_f / rho_f
    const double bc_divisor = g2 * (g2 - 1.0) * bc.energy;
    ASSERT_NE(far_divisor, bc_divisor);
    const double divisor[3] = {far_divisor, far_divisor, bc_divisor};
    for (int r = 0; r < 3; ++r) {
        for (double s : {1.0, -1.0}) {
            const PointState g = rules[r].rule(bc, far, s, g2);
            const double pstar = (g2 - 1.0) * g.rho * g.energy;
            const double pb = (g2 - 1.0) * bc.rho * bc.energy;
            ASSERT_GT(std::fabs(pstar - pb), 1e-3) << rules[r].name;
            EXPECT_NEAR((g.rho - bc.rho) * divisor[r], pstar - pb, 1e-12) << rules[r].name << " side " << s;
        }
    }
}

TEST(WaveSolvers, DensityAndPressureFloors)
{
    // Incoming waves (vn far below the wave speeds on the upper side) with a
    // boundary magnetic pressure that the far state cannot balance.
    struct Case {
        const char* what;
        Rule rule;
        PointState bc, far;
        double rho, energy;
    };
    const double t = tiny_guard;
    // Three-wave: rho* = rho_f + (m_f - m_b) rho_f / (gamma p_f), p* - m_b = p_f + m_f - m_b.
    //   m_b - m_f = 1.5, p_f = 1: pressure floored, density positive (0.25).
    //   m_b - m_f = 3:           both floored.
    const PointState far1{1.0, 1.0, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    const PointState bc_p{1.0, 1.0, {-20.0, 0.0, 0.0}, {0.0, std::sqrt(3.0), 0.0}};
    const PointState bc_rho{1.0, 1.0, {-20.0, 0.0, 0.0}, {0.0, std::sqrt(6.0), 0.0}};
    // Five- and seven-wave: a boundary normal field a tenth of the far one
    // turns the incoming -Bn Bt into a transverse field ten times the far one.
    const PointState far2{1.0, 0.1, {0.0, 0.0, 0.0}, {1.0, 1.0, 0.0}};
    const PointState far3{1.0, 0.1, {0.0, 0.0, 0.0}, {1.0, 1.0, 0.5}};
    const PointState bc23{1.0, 1.0, {-50.0, 0.0, 0.0}, {0.1, 0.0, 0.0}};
    const Case cases[] = {
        {"three-wave, pressure", outflowbc::open_bcs_1, bc_p, far1, 0.25, t / (g2 - 1.0) / 0.25},
        {"three-wave, density", outflowbc::open_bcs_1, bc_rho, far1, t, 1.0},
        {"five-wave, density", outflowbc::open_bcs_2, bc23, far2, t, 1.0},
        {"seven-wave, density", outflowbc::open_bcs_3, bc23, far3, t, 1.0},
    };
    for (const auto& c : cases) {
        const PointState g = c.rule(c.bc, c.far, 1.0, g2);
        EXPECT_DOUBLE_EQ(g.rho, c.rho) << c.what << ": " << show(g);
        EXPECT_DOUBLE_EQ(g.energy, c.energy) << c.what << ": " << show(g);
    }
}

TEST(WaveSolvers, ZeroBoundaryNormalFieldFallsBackToThreeWaves)
{
    for (double vn : {-5.0, 0.05, 5.0}) {
        PointState bc = boundary_state(vn);
        bc.b[0] = 0.0;
        for (double s : {1.0, -1.0}) {
            const PointState three = outflowbc::open_bcs_1(bc, far_state(0.1), s, g2);
            ASSERT_TRUE(finite(three));
            for (const auto& r : {rules[1], rules[2]}) {
                const PointState g = r.rule(bc, far_state(0.1), s, g2);
                EXPECT_TRUE(finite(g)) << r.name << " " << show(g);
                expect_state_near(g, three, 0.0, std::string(r.name) + " vn " + std::to_string(vn));
            }
        }
    }
}

// A normal field far weaker on one side than on the other (a field rising
// from noise-level values into an open face) must not blow up the ghost
// state. Far field normal to the face, one wave of each pair running in and
// one out, equal total pressures and small transverse jumps: on both sides
// of the point where the three-wave rule takes over, the ghost stays within
// the range that the boundary and far states span (widened by 2% of the
// larger value for the wave relations' own corrections), with the field
// compared by magnitude.
TEST(WaveSolvers, WeakNormalFieldOnEitherSideKeepsTheGhostWithinTheStates)
{
    const double g = 5.0 / 3.0;
    auto within = [](double v, double a, double b) {
        const double slack = 0.02 * std::max(std::fabs(a), std::fabs(b)) + 1e-12;
        return v >= std::min(a, b) - slack && v <= std::max(a, b) + slack;
    };
    auto magnitude = [](const std::array<double, 3>& b) { return std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]); };
    auto magnetic = [](const std::array<double, 3>& b) { return 0.5 * (b[1] * b[1] + b[2] * b[2] - b[0] * b[0]); };
    struct Case {
        const char* name;
        double bn, bnf;
        std::array<double, 3> bt_vt;  // boundary: first transverse field, first transverse velocity
        double vtf;                   // far first transverse velocity
    };
    const Case cases[] = {
        // The boundary's normal field weak: the far velocity jump reaches the
        // ghost field divided by Bn.
        {"weak boundary", 1e-12, 1.0, {0.0, 0.0}, 1e-4},
        {"weak boundary", -1e-12, 1.0, {0.0, 0.0}, 1e-4},
        {"weak boundary", 0.0099, 1.0, {0.0, 0.0}, 1e-4},
        {"weak boundary", 0.0101, 1.0, {0.0, 0.0}, 1e-4},
        {"weak boundary", 0.3, 1.0, {0.0, 0.0}, 1e-4},
        {"equal", 1.0, 1.0, {0.0, 0.0}, 1e-4},
        // The far normal field weak: the boundary's transverse field reaches
        // the ghost velocity divided by the far Alfven impedance.
        {"weak far", 1.0, 1e-12, {1e-4, -0.01}, 0.01},
        {"weak far", 1.0, -1e-12, {1e-4, -0.01}, 0.01},
        {"weak far", 1.0, 0.0099, {1e-4, -0.01}, 0.01},
        {"weak far", 1.0, 0.0101, {1e-4, -0.01}, 0.01},
        {"weak far", 1.0, 0.3, {1e-4, -0.01}, 0.01},
    };
    for (const auto& c : cases) {
        const PointState bc{1.0, 1.0, {0.0, c.bt_vt[1], 0.0}, {c.bn, c.bt_vt[0], 0.0}};
        PointState far{0.9, 0.0, {0.0, c.vtf, 0.0}, {c.bnf, 0.0, 0.0}};
        far.energy = ((g - 1.0) * bc.rho * bc.energy + magnetic(bc.b) - magnetic(far.b)) / ((g - 1.0) * far.rho);
        for (double s : {1.0, -1.0}) {
            const PointState ghost = outflowbc::ghost_state(bc, far, s, g);
            const std::string what = std::string(c.name) + ": Bn " + std::to_string(c.bn) + ", far Bn " +
                                     std::to_string(c.bnf) + ", face " + std::to_string(s) + ": " + show(ghost);
            EXPECT_TRUE(finite(ghost)) << what;
            EXPECT_TRUE(within(ghost.rho, bc.rho, far.rho)) << what;
            EXPECT_TRUE(within(ghost.energy, bc.energy, far.energy)) << what;
            for (int k = 0; k < 3; ++k) EXPECT_TRUE(within(ghost.v[k], bc.v[k], far.v[k])) << what;
            EXPECT_TRUE(within(magnitude(ghost.b), magnitude(bc.b), magnitude(far.b))) << what;
            EXPECT_EQ(ghost.b[0], bc.b[0]) << what;
        }
    }
}

TEST(WaveSolvers, FarStateWithoutPositiveDensityOrPressureLeavesTheBoundaryState)
{
    struct Far {
        double rho, energy;
    };
    const Far fars[] = {{0.0, 1.0}, {-1.0, 1.0}, {1.0, 0.0}, {1.0, -1.0}, {-1.0, -1.0}, {0.0, 0.0}};
    for (const auto& f : fars) {
        PointState far = far_state(-0.2);
        far.rho = f.rho;
        far.energy = f.energy;
        for (double vn : {-5.0, 0.05}) {
            const PointState bc = boundary_state(vn);
            for (const auto& r : rules) {
                const PointState g = r.rule(bc, far, 1.0, g2);
                expect_state_near(g, bc, 0.0, std::string(r.name) + " far rho " + std::to_string(f.rho) + " e " +
                                                  std::to_string(f.energy));
            }
            expect_state_near(outflowbc::ghost_state(bc, far, 1.0, g2), bc, 0.0, "chosen rule");
        }
    }
}

TEST(WaveSolvers, RuleChosenByTheFarFieldDirection)
{
    struct Case {
        std::array<double, 3> far_field;
        int rule;  // index into `rules`
    };
    const Case cases[] = {
        {{0.0, 0.0, 0.0}, 0},        // no field
        {{0.0, 0.6, -0.3}, 0},       // in the face
        {{0.01, 1.0, 0.0}, 0},       // |Bn| = 0.01 Bt
        {{0.7, 0.0, 0.0}, 1},        // normal
        {{-50.0, 0.5, 0.0}, 1},      // Bt = 0.01 |Bn|
        {{0.7, 0.5, 0.25}, 2},       // oblique
        {{-0.7, 0.0, 0.5}, 2},
    };
    const PointState bc = boundary_state(0.05);
    for (const auto& c : cases) {
        PointState far = far_state(-0.1);
        far.b = c.far_field;
        for (double s : {1.0, -1.0}) {
            const PointState want = rules[c.rule].rule(bc, far, s, g2);
            expect_state_near(outflowbc::ghost_state(bc, far, s, g2), want, 0.0,
                              std::string("expected ") + rules[c.rule].name);
            // A far normal field much weaker than the boundary's sends the
            // five- and seven-wave rules to the three-wave one: nothing to tell.
            const PointState three = outflowbc::open_bcs_1(bc, far, s, g2);
            for (int other = 0; other < 3; ++other) {
                if (other == c.rule) continue;
                const PointState o = rules[other].rule(bc, far, s, g2);
                if (c.rule == 0 && o.rho == three.rho && o.v == three.v && o.b == three.b) continue;
                EXPECT_TRUE(o.rho != want.rho || o.v != want.v || o.b != want.b)
                    << "case does not tell " << rules[c.rule].name << " from " << rules[other].name;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Face driver

namespace {

double pattern(int seed, int i, int j, int k)
{
    const double x = std::sin(12.9898 * i + 78.233 * j + 37.719 * k + 4.1414 * seed) * 43758.5453;
    return x - std::floor(x);
}

void fill_pattern(Array3& a, int seed, double lo, double hi)
{
    for (int k = a.lower(2); k <= a.upper(2); ++k)
        for (int j = a.lower(1); j <= a.upper(1); ++j)
            for (int i = a.lower(0); i <= a.upper(0); ++i) a(i, j, k) = lo + (hi - lo) * pattern(seed, i, j, k);
}

// The fields open_bcs reads and writes, in a fixed order: rho, energy,
// vx, vy, vz, bx, by, bz.
std::array<Array3*, 8> fields()
{
    return {&sd::rho, &sd::energy, &sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz};
}
const char* field_names[8] = {"rho", "energy", "vx", "vy", "vz", "bx", "by", "bz"};

void fill_state()
{
    auto f = fields();
    fill_pattern(*f[0], 1, 0.5, 1.5);
    fill_pattern(*f[1], 2, 0.5, 1.5);
    for (int c = 0; c < 3; ++c) fill_pattern(*f[2 + c], 3 + c, -0.4, 0.4);
    for (int c = 0; c < 3; ++c) fill_pattern(*f[5 + c], 6 + c, -1.0, 1.0);
}

std::vector<Array3> snapshot()
{
    std::vector<Array3> s;
    for (auto* a : fields()) s.push_back(a->copy());
    return s;
}

using quor3d_test::StateOptions;

// The six faces: kind index in StateOptions::faces, normal axis, side.
struct FaceCase {
    const char* name;
    int kind_index;
    int axis;
    bool lower;
};
const FaceCase face_cases[] = {{"upper x", 1, 0, false}, {"lower x", 0, 0, true}, {"upper y", 3, 1, false},
                               {"lower y", 2, 1, true},  {"upper z", 5, 2, false}, {"lower z", 4, 2, true}};

Array2& dv_of(int axis, bool lower)
{
    if (axis == 0) return lower ? sd::dv_left : sd::dv_right;
    if (axis == 1) return lower ? sd::dv_down : sd::dv_up;
    return lower ? sd::dv_front : sd::dv_back;
}

// The reference problem lives on the upper x face. Every other face sees the
// same problem with x exchanged for its normal axis and, on a lower face,
// mirrored along it (cell i <-> n+1-i, node i <-> n-i, normal components
// change sign). `to_face` maps reference arrays `ref` onto the face's fields;
// otherwise the face's fields are mapped back into `ref`.
void map_fields(std::vector<Array3>& ref, const FaceCase& f, int n_normal, bool to_face)
{
    auto out = fields();
    for (int id = 0; id < 8; ++id) {
        int comp = id >= 2 ? (id - 2) % 3 : -1;  // vector component of the reference array
        const bool magnetic = id >= 5;
        int new_comp = comp;
        if (comp == 0) new_comp = f.axis;
        else if (comp == f.axis) new_comp = 0;
        const int new_id = comp < 0 ? id : (magnetic ? 5 : 2) + new_comp;
        const double sign = (f.lower && comp >= 0 && new_comp == f.axis) ? -1.0 : 1.0;
        // Staggering of the face's array along its normal axis.
        const bool node = comp >= 0 && (!magnetic || new_comp == f.axis);
        Array3& r = ref[id];
        Array3& a = *out[new_id];
        for (int k = r.lower(2); k <= r.upper(2); ++k)
            for (int j = r.lower(1); j <= r.upper(1); ++j)
                for (int i = r.lower(0); i <= r.upper(0); ++i) {
                    int p[3] = {i, j, k};
                    std::swap(p[0], p[f.axis]);
                    if (f.lower) p[f.axis] = node ? n_normal - p[f.axis] : n_normal + 1 - p[f.axis];
                    if (to_face) a(p[0], p[1], p[2]) = sign * r(i, j, k);
                    else r(i, j, k) = sign * a(p[0], p[1], p[2]);
                }
    }
}

StateOptions single_face_options(const FaceCase& f, std::array<int, 3> cells)
{
    StateOptions o;
    std::swap(cells[0], cells[f.axis]);
    o.cells = cells;
    o.procs = {1, 1, 1};
    o.faces = {bc_other, bc_other, bc_other, bc_other, bc_other, bc_other};
    o.faces[f.kind_index] = bc_open;
    return o;
}

using quor3d_test::world_size;

}  // namespace

class OpenFaces : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (world_size() != 1) GTEST_SKIP() << "one-process test";
    }
};

TEST_F(OpenFaces, UpperXFaceWritesTheFirstGhostLayerOnly)
{
    quor3d_test::make_state(single_face_options(face_cases[0], {4, 5, 6}));
    sd::farfield = true;
    fill_state();
    const int n = sd::nx;
    // A point where the velocity alone is copied, next to ones that take the
    // whole characteristic state.
    for (int b = -2; b <= sd::nz + 2; ++b)
        for (int a = -2; a <= sd::ny + 2; ++a) sd::dv_right(a, b) = (a + b) % 2 == 0 ? 1.0e3 : 0.0;
    const auto before = snapshot();
    outflowbc::open_bcs();
    const auto after = snapshot();

    auto in_face = [&](int j, int k) { return j >= -1 && j <= sd::ny + 1 && k >= -1 && k <= sd::nz + 1; };
    int written = 0, copied = 0;
    for (int id = 0; id < 8; ++id) {
        const Array3& b4 = before[id];
        const Array3& a4 = after[id];
        for (int k = b4.lower(2); k <= b4.upper(2); ++k)
            for (int j = b4.lower(1); j <= b4.upper(1); ++j)
                for (int i = b4.lower(0); i <= b4.upper(0); ++i) {
                    if (i == n + 1 && in_face(j, k)) continue;
                    ASSERT_EQ(a4(i, j, k), b4(i, j, k)) << field_names[id] << " changed off the ghost layer at " << i
                                                        << " " << j << " " << k;
                }
    }
    for (int k = -1; k <= sd::nz + 1; ++k)
        for (int j = -1; j <= sd::ny + 1; ++j) {
            auto load = [&](int cell, int node) {
                PointState s;
                s.rho = before[0](cell, j, k);
                s.energy = before[1](cell, j, k);
                for (int c = 0; c < 3; ++c) s.v[c] = before[2 + c](node, j, k);
                s.b = {before[5](node, j, k), before[6](cell, j, k), before[7](cell, j, k)};
                return s;
            };
            const PointState bc = load(n, n);
            const PointState g = outflowbc::ghost_state(bc, load(n + 2, n + 2), 1.0, sd::gamma);
            ASSERT_TRUE(finite(g));
            const bool write = (j + k) % 2 == 0;
            (write ? written : copied)++;
            const double want[8] = {write ? g.rho : before[0](n + 1, j, k),
                                    write ? g.energy : before[1](n + 1, j, k),
                                    write ? g.v[0] : bc.v[0],
                                    write ? g.v[1] : bc.v[1],
                                    write ? g.v[2] : bc.v[2],
                                    write ? g.b[0] : before[5](n + 1, j, k),
                                    write ? g.b[1] : before[6](n + 1, j, k),
                                    write ? g.b[2] : before[7](n + 1, j, k)};
            for (int id = 0; id < 8; ++id) {
                EXPECT_EQ(after[id](n + 1, j, k), want[id]) << field_names[id] << " at " << j << " " << k;
            }
        }
    EXPECT_GT(written, 0);
    EXPECT_GT(copied, 0);
}

TEST_F(OpenFaces, EveryFaceMatchesTheUpperXFaceUnderItsRotationAndMirror)
{
    const std::array<int, 3> cells{4, 5, 6};
    // The reference on the upper x face; some far points get a field in the
    // face (three waves) or along the normal (five waves), the rest oblique.
    quor3d_test::make_state(single_face_options(face_cases[0], cells));
    sd::farfield = true;
    fill_state();
    for (int b = -1; b <= sd::nz + 1; ++b)
        for (int a = -1; a <= sd::ny + 1; ++a) {
            const int kind = (a + 3 * b + 30) % 3;
            if (kind == 1) sd::bx(sd::nx + 2, a, b) = 0.0;
            if (kind == 2) sd::by(sd::nx + 2, a, b) = sd::bz(sd::nx + 2, a, b) = 0.0;
        }
    for (int b = -2; b <= sd::nz + 2; ++b)
        for (int a = -2; a <= sd::ny + 2; ++a) sd::dv_right(a, b) = (a * 7 + b) % 3 == 0 ? 0.0 : 1.0e3;
    const Array2 dv_ref = sd::dv_right.copy();
    auto input = snapshot();
    outflowbc::open_bcs();
    const auto result = snapshot();

    for (const auto& f : face_cases) {
        if (f.axis == 0 && !f.lower) continue;
        quor3d_test::make_state(single_face_options(f, cells));
        sd::farfield = true;
        const int n_normal = cells[0];
        map_fields(input, f, n_normal, true);
        // Transverse points keep their indices, except that a z face lists
        // them as (x, y), the reference's (z, y).
        Array2& dv = dv_of(f.axis, f.lower);
        for (int b = -2; b <= cells[2] + 2; ++b)
            for (int a = -2; a <= cells[1] + 2; ++a) {
                if (f.axis == 2) dv(b, a) = dv_ref(a, b);
                else dv(a, b) = dv_ref(a, b);
            }
        outflowbc::open_bcs();
        std::vector<Array3> got;
        for (const Array3& a : result) got.push_back(a.copy());
        map_fields(got, f, n_normal, false);
        for (int id = 0; id < 8; ++id) {
            const Array3& want = result[id];
            const Array3& have = got[id];
            int bad = 0;
            for (int k = want.lower(2); k <= want.upper(2); ++k)
                for (int j = want.lower(1); j <= want.upper(1); ++j)
                    for (int i = want.lower(0); i <= want.upper(0); ++i) {
                        const double w = want(i, j, k), h = have(i, j, k);
                        if (!(std::fabs(w - h) <= 1e-12 * (1.0 + std::fabs(w))) && bad++ < 3)
                            ADD_FAILURE() << f.name << ": " << field_names[id] << "(" << i << "," << j << "," << k
                                          << ") = " << h << ", upper x face gives " << w;
                    }
        }
    }
}

TEST_F(OpenFaces, EqualVelocityChangeCopiesOnlyTheVelocity)
{
    quor3d_test::make_state(single_face_options(face_cases[0], {4, 4, 4}));
    sd::farfield = true;
    const int n = sd::nx, j = 2, k = 3;
    for (double above : {0.0, 1.0}) {
        fill_state();
        PointState bc, far;
        for (auto [s, l] : {std::pair{&bc, n}, std::pair{&far, n + 2}}) {
            s->rho = sd::rho(l, j, k);
            s->energy = sd::energy(l, j, k);
            s->v = {sd::vx(l, j, k), sd::vy(l, j, k), sd::vz(l, j, k)};
            s->b = {sd::bx(l, j, k), sd::by(l, j, k), sd::bz(l, j, k)};
        }
        const PointState g = outflowbc::ghost_state(bc, far, 1.0, sd::gamma);
        auto speed = [](const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
        const double v0 = speed({sd::vx(n + 1, j, k), sd::vy(n + 1, j, k), sd::vz(n + 1, j, k)});
        double d = std::fabs(v0 - speed(g.v));
        if (above > 0.0) d = std::nextafter(d, std::numeric_limits<double>::infinity());
        sd::dv_right(j, k) = -d;  // the sign of the change does not matter
        const double rho_before = sd::rho(n + 1, j, k);
        outflowbc::open_bcs();
        if (above > 0.0) {
            EXPECT_EQ(sd::rho(n + 1, j, k), g.rho);
            EXPECT_EQ(sd::vx(n + 1, j, k), g.v[0]);
        } else {
            EXPECT_EQ(sd::rho(n + 1, j, k), rho_before);
            EXPECT_EQ(sd::vx(n + 1, j, k), bc.v[0]);
            EXPECT_EQ(sd::vz(n + 1, j, k), bc.v[2]);
        }
    }
}

TEST_F(OpenFaces, FarfieldOffChangesNothing)
{
    StateOptions o;
    o.cells = {4, 5, 6};
    o.procs = {1, 1, 1};
    o.faces = {bc_open, bc_open, bc_open, bc_open, bc_open, bc_open};
    quor3d_test::make_state(o);
    fill_state();
    for (auto* dv : {&sd::dv_left, &sd::dv_right, &sd::dv_up, &sd::dv_down, &sd::dv_back, &sd::dv_front}) dv->fill(1e3);
    const auto before = snapshot();
    sd::farfield = false;
    outflowbc::open_bcs();
    const auto after = snapshot();
    for (int id = 0; id < 8; ++id)
        EXPECT_TRUE(std::equal(before[id].data(), before[id].data() + before[id].size(), after[id].data()))
            << field_names[id];
}

TEST_F(OpenFaces, EdgeKeepsTheLaterFacesValues)
{
    StateOptions o;
    o.cells = {4, 5, 6};
    o.procs = {1, 1, 1};
    o.faces = {bc_other, bc_open, bc_other, bc_open, bc_other, bc_other};
    quor3d_test::make_state(o);
    sd::farfield = true;
    fill_state();
    sd::dv_right.fill(1e3);
    sd::dv_up.fill(1e3);
    outflowbc::open_bcs();
    // The upper y face, treated after the upper x face, reads the x face's
    // ghost cell (nx+1, ny, iz) as its boundary state and writes the edge.
    const int i = sd::nx + 1, n = sd::ny;
    for (int k = 1; k <= sd::nz; ++k) {
        auto load = [&](int l) {
            PointState s;
            s.rho = sd::rho(i, l, k);
            s.energy = sd::energy(i, l, k);
            s.v = {sd::vy(i, l, k), sd::vx(i, l, k), sd::vz(i, l, k)};
            s.b = {sd::by(i, l, k), sd::bx(i, l, k), sd::bz(i, l, k)};
            return s;
        };
        const PointState g = outflowbc::ghost_state(load(n), load(n + 2), 1.0, sd::gamma);
        EXPECT_EQ(sd::rho(i, n + 1, k), g.rho) << k;
        EXPECT_EQ(sd::vx(i, n + 1, k), g.v[1]) << k;
        EXPECT_EQ(sd::by(i, n + 1, k), g.b[0]) << k;
    }
}

// An open face with a neighbour process is left to the halo exchange: x is
// periodic (its kind is decided by xbc_left), and z is split over the
// processes of the run.
TEST(OpenFacesWithNeighbours, AreLeftToTheExchange)
{
    const int np = world_size();
    StateOptions o;
    o.cells = {4, 5, 4 * np};
    o.procs = {1, 1, np};
    o.faces = {bc_periodic, bc_open, bc_open, bc_open, bc_open, bc_open};
    quor3d_test::make_state(o);
    ASSERT_NE(sd::right, MPI_PROC_NULL);
    sd::farfield = true;
    fill_state();
    for (auto* dv : {&sd::dv_left, &sd::dv_right, &sd::dv_up, &sd::dv_down, &sd::dv_back, &sd::dv_front}) dv->fill(1e3);
    const auto before = snapshot();
    outflowbc::open_bcs();
    const auto after = snapshot();
    // Away from the edges that the treated y faces (and z faces without a
    // neighbour) write, nothing outside the y faces' ghost layers changes
    // on the x faces or on z faces with a neighbour.
    for (int id = 0; id < 8; ++id) {
        const Array3& a = after[id];
        const Array3& b = before[id];
        for (int k = a.lower(2); k <= a.upper(2); ++k)
            for (int j = 1; j <= sd::ny; ++j)
                for (int i = a.lower(0); i <= a.upper(0); ++i) {
                    const bool x_ghost = i < 1 || i > sd::nx;
                    const bool z_ghost_with_neighbour =
                        (k < 1 && sd::front != MPI_PROC_NULL) || (k > sd::nz && sd::back != MPI_PROC_NULL);
                    const bool z_inside = k >= 1 && k <= sd::nz;
                    if ((x_ghost && z_inside) || (z_ghost_with_neighbour && i >= 1 && i <= sd::nx)) {
                        ASSERT_EQ(a(i, j, k), b(i, j, k)) << field_names[id] << " at " << i << " " << j << " " << k;
                    }
                }
    }
    // The y faces were treated.
    EXPECT_NE(after[0](2, sd::ny + 1, 2), before[0](2, sd::ny + 1, 2));
    EXPECT_NE(after[0](2, 0, 2), before[0](2, 0, 2));
}

// ---------------------------------------------------------------------------
// Restart fill

// ---------------------------------------------------------------------------
// Damping layer

TEST(DampingLayer, FactorProfile)
{
    struct Sample {
        double z, f;
    };
    const Sample samples[] = {{0.0, 1.00}, {30.0, 0.98}, {45.0, 0.88}, {60.0, 0.5}, {75.0, 0.12}, {90.0, 0.02}};
    for (const auto& s : samples) EXPECT_NEAR(outflowbc::damping_factor(s.z), s.f, 0.005) << s.z;
    EXPECT_EQ(outflowbc::damping_factor(60.0), 0.5);
    for (double d : {5.0, 20.0, 45.0})
        EXPECT_NEAR(outflowbc::damping_factor(60.0 + d), 1.0 - outflowbc::damping_factor(60.0 - d), 1e-15) << d;
    for (double z = -100.0; z < 200.0; z += 7.0)
        EXPECT_LE(outflowbc::damping_factor(z + 7.0), outflowbc::damping_factor(z)) << z;
    // A domain below height 0 loses at most about 0.03 % per call.
    EXPECT_GT(outflowbc::damping_factor(0.0), 0.9996);
}

TEST_F(OpenFaces, DampingScalesEveryNodeByItsLayersFactor)
{
    StateOptions o;
    o.cells = {3, 4, 5};
    o.procs = {1, 1, 1};
    o.domain = {0, 1, 0, 1, 0, 120};  // cell centres 12, 36, 60, 84, 108
    o.faces = {bc_open, bc_open, bc_open, bc_open, bc_open, bc_open};
    quor3d_test::make_state(o);
    fill_state();
    const auto before = snapshot();
    sd::damping = false;
    outflowbc::damp_boundaries();
    for (int c = 2; c < 5; ++c)
        EXPECT_TRUE(std::equal(before[c].data(), before[c].data() + before[c].size(), fields()[c]->data()));

    sd::damping = true;
    outflowbc::damp_boundaries();
    const auto after = snapshot();
    for (int c = 2; c < 5; ++c) {
        const Array3& a = after[c];
        for (int k = -2; k <= sd::nz + 2; ++k) {
            // The lowest ghost layer has no cell centre; it continues the
            // centres one spacing further down.
            const double z = k >= -1 ? sd::zc(k) : 2.0 * sd::zc(-1) - sd::zc(0);
            const double f = outflowbc::damping_factor(z);
            for (int j = -2; j <= sd::ny + 2; ++j)
                for (int i = -2; i <= sd::nx + 2; ++i)
                    ASSERT_EQ(a(i, j, k), before[c](i, j, k) * f) << field_names[c] << " " << i << " " << j << " " << k;
        }
    }
    EXPECT_DOUBLE_EQ(sd::zc(3), 60.0);
    EXPECT_DOUBLE_EQ(after[2](1, 1, 3), 0.5 * before[2](1, 1, 3));
    // Density and field are not damped.
    for (int id : {0, 1, 5, 6, 7})
        EXPECT_TRUE(std::equal(before[id].data(), before[id].data() + before[id].size(), after[id].data()));
}

// ---------------------------------------------------------------------------
// Parallel

namespace {

// One global problem: every element, ghosts included, is a function of its
// global index, as the halo exchange would leave it.
void fill_global_pattern(const std::array<int, 3>& offset)
{
    auto f = fields();
    const double lo[8] = {0.5, 0.5, -0.4, -0.4, -0.4, -1.0, -1.0, -1.0};
    const double hi[8] = {1.5, 1.5, 0.4, 0.4, 0.4, 1.0, 1.0, 1.0};
    for (int id = 0; id < 8; ++id) {
        Array3& a = *f[id];
        for (int k = a.lower(2); k <= a.upper(2); ++k)
            for (int j = a.lower(1); j <= a.upper(1); ++j)
                for (int i = a.lower(0); i <= a.upper(0); ++i)
                    a(i, j, k) = lo[id] + (hi[id] - lo[id]) * pattern(id, i + offset[0], j + offset[1], k + offset[2]);
    }
    auto fill_dv = [](Array2& dv, int o1, int o2) {
        for (int b = dv.lower(1); b <= dv.upper(1); ++b)
            for (int a = dv.lower(0); a <= dv.upper(0); ++a) dv(a, b) = (a + o1 + b + o2) % 3 == 0 ? 0.0 : 1.0e3;
    };
    fill_dv(sd::dv_left, offset[1], offset[2]);
    fill_dv(sd::dv_right, offset[1], offset[2]);
    fill_dv(sd::dv_down, offset[0], offset[2]);
    fill_dv(sd::dv_up, offset[0], offset[2]);
    fill_dv(sd::dv_front, offset[0], offset[1]);
    fill_dv(sd::dv_back, offset[0], offset[1]);
}

void allocate_block(int nx, int ny, int nz)
{
    for (auto* a : {&sd::rho, &sd::energy}) a->allocate(a->name(), {-1, -1, -1}, {nx + 2, ny + 2, nz + 2});
    for (auto* a : {&sd::vx, &sd::vy, &sd::vz}) a->allocate(a->name(), {-2, -2, -2}, {nx + 2, ny + 2, nz + 2});
    sd::bx.allocate("bx", {-2, -1, -1}, {nx + 2, ny + 2, nz + 2});
    sd::by.allocate("by", {-1, -2, -1}, {nx + 2, ny + 2, nz + 2});
    sd::bz.allocate("bz", {-1, -1, -2}, {nx + 2, ny + 2, nz + 2});
    for (auto* dv : {&sd::dv_left, &sd::dv_right}) dv->allocate(dv->name(), {-2, -2}, {ny + 2, nz + 2});
    for (auto* dv : {&sd::dv_down, &sd::dv_up}) dv->allocate(dv->name(), {-2, -2}, {nx + 2, nz + 2});
    for (auto* dv : {&sd::dv_front, &sd::dv_back}) dv->allocate(dv->name(), {-2, -2}, {nx + 2, ny + 2});
}

}  // namespace

TEST(OpenFacesInParallel, SplitAlongXAndYGivesTheOneBlockValues)
{
    const int np = world_size();
    ASSERT_TRUE(np == 1 || np == 2 || np == 4);
    const std::array<int, 3> cells{8, 6, 5};
    const std::array<int, 3> procs{np >= 2 ? 2 : 1, np == 4 ? 2 : 1, 1};

    // The whole domain as one block, every face open without a neighbour.
    sd::nx = cells[0];
    sd::ny = cells[1];
    sd::nz = cells[2];
    sd::xbc_left = sd::xbc_right = sd::ybc_down = sd::ybc_up = sd::zbc_front = sd::zbc_back = bc_open;
    sd::left = sd::right = sd::down = sd::up = sd::front = sd::back = MPI_PROC_NULL;
    sd::gamma = 5.0 / 3.0;
    sd::farfield = true;
    allocate_block(sd::nx, sd::ny, sd::nz);
    fill_global_pattern({0, 0, 0});
    outflowbc::open_bcs();
    const auto whole = snapshot();

    StateOptions o;
    o.cells = cells;
    o.procs = procs;
    o.faces = {bc_open, bc_open, bc_open, bc_open, bc_open, bc_open};
    quor3d_test::make_state(o);
    sd::farfield = true;
    const std::array<int, 3> offset{sd::nx * sd::coordinates[2], sd::ny * sd::coordinates[1],
                                    sd::nz * sd::coordinates[0]};
    fill_global_pattern(offset);
    outflowbc::open_bcs();
    const auto part = snapshot();
    for (int id = 0; id < 8; ++id) {
        const Array3& a = part[id];
        int bad = 0;
        for (int k = a.lower(2); k <= a.upper(2); ++k)
            for (int j = a.lower(1); j <= a.upper(1); ++j)
                for (int i = a.lower(0); i <= a.upper(0); ++i) {
                    const int gi = i + offset[0], gj = j + offset[1], gk = k + offset[2];
                    // Local ghost layers reach past the whole block only
                    // where the whole block has them too.
                    if (gi > whole[id].upper(0) || gj > whole[id].upper(1) || gk > whole[id].upper(2)) continue;
                    if (gi < whole[id].lower(0) || gj < whole[id].lower(1) || gk < whole[id].lower(2)) continue;
                    // Beyond the faces' transverse ranges towards a neighbour
                    // process lies what the halo exchange fills next.
                    if ((sd::left != MPI_PROC_NULL && i < -1) || (sd::right != MPI_PROC_NULL && i > sd::nx + 1) ||
                        (sd::down != MPI_PROC_NULL && j < -1) || (sd::up != MPI_PROC_NULL && j > sd::ny + 1))
                        continue;
                    if (a(i, j, k) != whole[id](gi, gj, gk) && bad++ < 3)
                        ADD_FAILURE() << "process " << sd::rank << ": " << field_names[id] << "(" << gi << "," << gj
                                      << "," << gk << ") = " << a(i, j, k) << ", one block gives "
                                      << whole[id](gi, gj, gk);
                }
    }
}
