// The piece loop: the lags it derives from the stages' uses, the windows
// that hold a few planes of an array, and every fused pass of the program
// run at several depths against the same pass run over the whole block at
// once, each stage after the other as separate loops would run. A reach
// declared one plane short lets a stage read a plane that its producer has
// not written yet (or overwrite one that a reader still needs) at some
// depth, which the last test sees as a difference in the bytes; where the
// reach of another use hides it from the lags, a short use of a window
// still stops the checked build at the first access beyond it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "array.hpp"
#include "movestep.hpp"
#include "pieces.hpp"
#include "remap_support.hpp"
#include "shared_data.hpp"
#include "state_support.hpp"
#include "sweep.hpp"
#include "view.hpp"

namespace {

using pieces::Planes;
using pieces::reads;
using pieces::Stage;
using pieces::writes;
using quor3d::Array3;
using quor3d::View3;

// Arrays named by distinct owners; the lags look at nothing else.
int owners[3];
pieces::Owned array_view(int n)
{
    pieces::Owned v;
    v.owner = &owners[n];
    return v;
}

TEST(PieceLags, FollowTheUsesOfEarlierStages)
{
    const pieces::Owned a = array_view(0), b = array_view(1), c = array_view(2);
    const auto none = [](Planes) {};
    const Planes all{0, 9};
    const struct Case {
        const char* what;
        std::vector<Stage> stages;
        std::vector<int> lags;
    } cases[] = {
        {"a reader trails the writer by how far ahead it reads",
         {{"w", all, {writes(a)}, none}, {"r", all, {reads(a, -1, 2)}, none}},
         {0, 2}},
        {"a reader of the planes behind needs no lag", {{"w", all, {writes(a)}, none}, {"r", all, {reads(a, -2, 0)}, none}}, {0, 0}},
        {"a writer trails a reader by how far behind it reads",
         {{"r", all, {reads(a, -3, 1)}, none}, {"w", all, {writes(a)}, none}},
         {0, 3}},
        {"a writer after a reader ahead needs no lag", {{"r", all, {reads(a, 0, 2)}, none}, {"w", all, {writes(a)}, none}}, {0, 0}},
        {"two writers of one array keep their order", {{"w", all, {writes(a)}, none}, {"w", all, {writes(a)}, none}}, {0, 0}},
        {"two readers are free", {{"r", all, {reads(a, -2, 2)}, none}, {"r", all, {reads(a, -2, 2)}, none}}, {0, 0}},
        {"other arrays are free", {{"w", all, {writes(a)}, none}, {"r", all, {reads(b, 0, 4)}, none}}, {0, 0}},
        {"lags add up along a chain",
         {{"w", all, {writes(a)}, none},
          {"r", all, {reads(a, 0, 2), writes(b)}, none},
          {"r", all, {reads(b, -1, 1), writes(c)}, none}},
         {0, 2, 3}},
        {"the widest need wins",
         {{"w", all, {writes(a), writes(b)}, none},
          {"r", all, {reads(a, 0, 1), reads(b, 0, 3)}, none}},
         {0, 3}},
        {"a stage that updates in place is read after it as a writer",
         {{"u", all, {reads(a, 0, 1), writes(a)}, none}, {"r", all, {reads(a, 0, 1)}, none}},
         {0, 1}},
        {"a later writer waits for every earlier reader, the lagged ones too",
         {{"w", all, {writes(b)}, none},
          {"r", all, {reads(b, 0, 2), reads(a, -1, 0)}, none},
          {"w", all, {writes(a)}, none}},
         {0, 2, 3}},
    };
    for (const Case& c : cases) {
        const auto lag = pieces::lags(c.stages);
        EXPECT_EQ(std::vector<int>(lag.begin(), lag.begin() + c.stages.size()), c.lags) << c.what;
    }
}

// The planes a window is made to hold: from the piece's depth, the lags and
// the reach of every stage that names it, never deeper than the pass.
TEST(PieceWindowPlanes, FollowTheUsesAndLagsOfThePass)
{
    pieces::Window w, other;
    const pieces::Owned a = w.view(), b = other.view();
    const auto none = [](Planes) {};
    const Planes all{0, 9};
    const struct Case {
        const char* what;
        std::vector<Stage> stages;
        int depth;
        int planes;
    } cases[] = {
        {"a writer's own plane", {{"w", all, {writes(a)}, none}}, 1, 1},
        {"a reader ahead trails and holds the planes between",
         {{"w", all, {writes(a)}, none}, {"r", all, {reads(a, 0, 2)}, none}},
         1,
         3},
        {"a reader behind holds the planes behind",
         {{"w", all, {writes(a)}, none}, {"r", all, {reads(a, -2, 0)}, none}},
         1,
         3},
        {"a deeper piece holds as many more", {{"w", all, {writes(a)}, none}, {"r", all, {reads(a, 0, 2)}, none}}, 4, 6},
        {"a lag from another array widens the hold",
         {{"w", all, {writes(a), writes(b)}, none}, {"r", all, {reads(a), reads(b, 0, 3)}, none}},
         1,
         4},
        {"a piece no deeper than the pass", {{"w", {0, 1}, {writes(a)}, none}}, 8, 2},
        {"an array no stage names", {{"w", all, {writes(b)}, none}}, 1, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(pieces::Schedule(c.stages).window_planes(w, c.depth), c.planes) << c.what;
}

// A window of `x` planes of 2 x 1 elements; every plane held is set to
// 100 k + i.
struct WindowFixture {
    pieces::Window window;
    explicit WindowFixture(bool zeroed, int planes)
    {
        window.shape("w", 0, 1, 0, 0, zeroed);
        window.ensure(planes);
    }
    void set(Planes z)
    {
        const View3<double> v = window.view();
        for (int k = z.lo; k <= z.hi; ++k)
            for (int i = 0; i <= 1; ++i) v(i, 0, k) = 100.0 * k + i;
    }
    double at(int i, int k) { return window.view()(i, 0, k); }
};

TEST(PieceWindow, KeepsThePlanesStillHeldAsItMovesUp)
{
    for (bool zeroed : {false, true}) {
        SCOPED_TRACE(zeroed ? "zeroed" : "plain");
        WindowFixture w(zeroed, 2);
        ASSERT_EQ(w.window.capacity(), 6);
        w.window.hold({0, 1});
        w.set({0, 1});
        // Within the planes held: nothing moves.
        w.window.hold({1, 5});
        w.set({2, 5});
        for (int k = 0; k <= 5; ++k) EXPECT_EQ(w.at(1, k), 100.0 * k + 1) << k;
        // Beyond them: the planes still wanted keep their values, by their
        // block indices, however often the window moves.
        for (int lo = 2; lo <= 20; ++lo) {
            w.window.hold({lo, lo + 4});
            for (int k = lo; k <= lo + 3; ++k) ASSERT_EQ(w.at(0, k), 100.0 * k) << k;
            w.set({lo + 4, lo + 4});
        }
    }
}

TEST(PieceWindow, AZeroedWindowFillsEveryPlaneThatEntersWithZero)
{
    WindowFixture w(true, 2);
    w.window.hold({0, 5});
    for (int k = 0; k <= 5; ++k) EXPECT_EQ(w.at(1, k), 0.0);
    w.set({0, 5});
    w.window.hold({4, 8});  // keeps 4 and 5, the rest enters anew
    EXPECT_EQ(w.at(0, 4), 400.0);
    EXPECT_EQ(w.at(1, 5), 501.0);
    for (int k = 6; k <= 8; ++k) EXPECT_EQ(w.at(1, k), 0.0) << k;
    // A new pass starts on a zero-filled array.
    w.set({4, 8});
    w.window.release();
    w.window.hold({4, 8});
    for (int k = 4; k <= 8; ++k) EXPECT_EQ(w.at(0, k), 0.0) << k;
}

TEST(PieceWindow, APlainWindowLeavesWhatAnEarlierPlaneLeftThere)
{
    // The planes that enter hold old values, as a reused block array
    // would: a pass must write every element of a window before reading it.
    WindowFixture w(false, 1);
    w.window.hold({0, 2});
    w.set({0, 2});
    w.window.hold({3, 5});
    int stale = 0;
    for (int k = 3; k <= 5; ++k) stale += w.at(0, k) != 0.0;
    EXPECT_GT(stale, 0);
}

// The arrays the passes read and write, the shared state and the step's
// work arrays that outlive its pass (its windows do not), ghost layers
// included.
std::vector<Array3*> pass_arrays()
{
    movestep::Work& w = movestep::work();
    std::vector<Array3*> arrays{&sd::rho, &sd::energy, &sd::delta_ke, &sd::vx,  &sd::vy,     &sd::vz,
                                &sd::vx1, &sd::vy1,    &sd::vz1,      &sd::bx,  &sd::by,     &sd::bz,
                                &sd::cv1, &sd::p_visc, &sd::xi_n,     &w.visc_heat};
    for (movestep::Work::FaceCells& f : w.face_cells)
        for (Array3& kept : f.kept)
            if (kept.allocated()) arrays.push_back(&kept);
    return arrays;
}

std::vector<std::vector<double>> contents()
{
    std::vector<std::vector<double>> c;
    for (Array3* a : pass_arrays()) c.emplace_back(a->data(), a->data() + a->size());
    return c;
}

void restore(const std::vector<std::vector<double>>& c)
{
    const std::vector<Array3*> arrays = pass_arrays();
    for (std::size_t n = 0; n < arrays.size(); ++n) std::memcpy(arrays[n]->data(), c[n].data(), c[n].size() * sizeof(double));
}

// A random state for the half step on top of the sweeps' one: neutral
// fractions, an ionisation potential, gravity, a viscous pressure to be
// replaced.
void random_step_state(unsigned seed, double dt)
{
    quor3d_test::random_sweep_state(seed, dt);
    std::mt19937 random(seed + 100);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t e = 0; e < sd::xi_n.size(); ++e) sd::xi_n.data()[e] = 0.2 + 0.6 * unit(random);
    for (std::size_t e = 0; e < sd::p_visc.size(); ++e) sd::p_visc.data()[e] = unit(random);
    for (int k = sd::grav.lower(0); k <= sd::grav.upper(0); ++k) sd::grav(k) = 0.5 + unit(random);
    sd::ionise_pot = 0.3;
    sd::dt = dt;
    sd::dt2 = 0.5 * dt;
}

struct ForcedDepth {
    explicit ForcedDepth(int depth) { pieces::forced_depth = depth; }
    ~ForcedDepth() { pieces::forced_depth = 0; }
};

TEST(PieceDepth, EveryPassGivesTheSameBytesAtEveryDepth)
{
    // Open faces, where no boundary layer hides what the pass wrote.
    quor3d_test::open_stretched_state({8, 7, 12});
    sd::include_neutrals = true;
    sd::partially_ionized = true;
    sd::damping = true;
    const double dt = 0.1;

    const struct {
        const char* name;
        void (*pass)();
        bool rke;
    } passes[] = {
        {"x sweep", sweep::remap_x, false},    {"y sweep", sweep::remap_y, false},
        {"z sweep", sweep::remap_z, false},    {"x sweep with rke", sweep::remap_x, true},
        {"y sweep with rke", sweep::remap_y, true}, {"z sweep with rke", sweep::remap_z, true},
        {"Lagrangian step pass", movestep::half_and_inner_full_step, false},
    };
    const int whole_block = 1 << 20;
    unsigned seed = 3;
    for (const auto& p : passes) {
        SCOPED_TRACE(p.name);
        sd::rke = p.rke;
        random_step_state(seed++, dt);
        const std::vector<std::vector<double>> start = contents();
        auto run_at = [&](int depth) {
            restore(start);
            sd::xpass = sd::ypass = sd::zpass = 1;
            const ForcedDepth forced(depth);
            p.pass();
            return contents();
        };
        const std::vector<std::vector<double>> want = run_at(whole_block);
        // The pass changes something, or the test would prove nothing.
        ASSERT_NE(want, start);
        for (int depth : {1, 2, 3}) {
            const std::vector<std::vector<double>> got = run_at(depth);
            const std::vector<Array3*> arrays = pass_arrays();
            for (std::size_t n = 0; n < arrays.size(); ++n) {
                long differ = 0;
                for (std::size_t e = 0; e < want[n].size(); ++e)
                    differ += std::memcmp(&got[n][e], &want[n][e], sizeof(double)) != 0;
                EXPECT_EQ(differ, 0) << arrays[n]->name() << " at depth " << depth;
            }
        }
    }
    sd::rke = false;
    sd::include_neutrals = sd::partially_ionized = sd::damping = false;
    sd::ionise_pot = 0.0;
}

}  // namespace
