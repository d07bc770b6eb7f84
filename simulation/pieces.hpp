// The piece loop: a pass over a block made of several stages, each a loop
// over the block, run so that the block is visited once, a few z planes at a
// time, instead of once per stage.
//
// A stage computes planes first..last along z (its own x and y ranges are
// its business) and says, for every array it touches, which planes around
// the plane it produces it reads (k + lo .. k + hi) and whether it stores
// into the plane it produces. From that the loop gives each stage a lag:
// the number of planes it trails the leading plane by. Piece p (planes
// first + p*depth onward) then runs every stage, in program order, on its
// own planes shifted down by its lag. The lags are the least that keep
// every element's inputs what they are when the stages run one after the
// other over the whole block:
//   - a stage that reads what an earlier one wrote, up to hi planes ahead,
//     trails it by at least hi;
//   - a stage that overwrites what an earlier one read, down to lo planes
//     behind, trails it by at least -lo, so the old value is read first;
//   - a stage that overwrites what an earlier one wrote trails it.
// Within a stage the planes run in ascending order and each plane whole, as
// in its own loop, so a stage that updates an array in place (reading
// elements it has not yet replaced) keeps its meaning, and the order of
// every sum stays as it was. Dependences within a plane (along x and y)
// need nothing: a stage finishes a plane before a later stage starts it.
//
// A stage's uses must cover everything it reads that another stage of the
// pass writes, and everything it writes that another stage reads or writes;
// arrays no stage writes, and arrays one stage alone touches, may be left
// out. Declaring a wider reach than needed only costs cache. Anything that
// needs the whole block done (an exchange, a boundary pass) ends a pass.
//
// The working set is then the planes between each array's producer and its
// last reader, a few planes per array, instead of the whole block; a
// three-axis stencil is one stage whose reach is its stencil's extent in z.
//
// An array that lives only within one pass need not exist whole: a
// `Window` holds the few planes the pass touches at a time. The loop moves
// it up before every piece to the planes that the stages' uses and lags
// reach, so those uses must then cover every access of it (the checked
// build shows each stage only the planes of a window that its uses
// declare, and stops at an access beyond them). A plane that
// enters the window holds what an earlier plane left there, as a reused
// block array holds an earlier pass's values, unless the window is made
// `zeroed`: then every plane enters zero-filled.
//
// The result of a pass does not depend on its depth (planes per piece):
// depth 1, 2, ... and the whole block at once (each stage over all its
// planes before the next, as separate loops would run) give the same bytes.
// `forced_depth` lets a test run every pass at the depths it chooses.
//
// In use: a stage is its name, its planes, its uses (an array is named by
// its owner, through an `Owned` view of it) and its body, which runs its
// loops through `for_planes`, which keeps them to the planes it is given;
// the pass lists the stages in program order:
//
//   const pieces::Stage stages[] = {
//       {"gradient", all, {pieces::reads(p, -1, 0), pieces::writes(g)},  // g from p at k-1 .. k
//        [&](pieces::Planes z) { pieces::for_planes(cells, z, [=](int i, int j, int k) { ... }); }},
//       {"flux", all, {pieces::reads(g, 0, 1), pieces::writes(f)},  // f from g at k .. k+1
//        [&](pieces::Planes z) { ... }}};
//   pieces::run(stages, 1);
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "array.hpp"
#include "axes.hpp"
#include "view.hpp"

namespace pieces {

// A run of z planes, lo..hi inclusive (empty when lo > hi).
using Planes = axes::Span;

// The part of r within the planes z.
inline quor3d::Range3 clip(quor3d::Range3 r, Planes z)
{
    r.k0 = std::max(r.k0, z.lo);
    r.k1 = std::min(r.k1, z.hi);
    return r;
}

// `for_block` over the part of r within the planes z.
template <typename Body>
inline void for_planes(const quor3d::Range3& r, Planes z, Body body)
{
    quor3d::for_block(clip(r, z), body);
}

// A view of an array that names the array's owner: a block array, or the
// window that holds some of its planes. Stages name the arrays they use by
// their owners, which never change within a pass, where a window's view
// moves with the planes it holds and could meet another array's element
// zero. A kernel slices it to the plain view.
struct Owned : quor3d::View3<double> {
    const void* owner = nullptr;
};
inline Owned owned(quor3d::Array3& a) { return {quor3d::view(a), &a}; }

// How a stage touches one array (named by its owner) along z.
struct Use {
    const void* owner = nullptr;
    int lo = 0, hi = 0;  // planes read, relative to the plane produced
    bool writes = false;
};

inline Use reads(const Owned& a, int lo = 0, int hi = 0) { return {a.owner, lo, hi, false}; }
inline Use reads(const Owned& a, Planes reach) { return {a.owner, reach.lo, reach.hi, false}; }
inline Use writes(const Owned& a) { return {a.owner, 0, 0, true}; }
inline Use reads(const quor3d::Array3& a, int lo = 0, int hi = 0) { return {&a, lo, hi, false}; }
inline Use writes(const quor3d::Array3& a) { return {&a, 0, 0, true}; }

// The uses of a stage built from parts, the uses of a list of arrays
// among them: as many as the parts have, known when it is compiled.
template <std::size_t N, std::size_t M>
constexpr std::array<Use, N + M> join(const std::array<Use, N>& a, const std::array<Use, M>& b)
{
    std::array<Use, N + M> u{};
    std::copy(a.begin(), a.end(), u.begin());
    std::copy(b.begin(), b.end(), u.begin() + N);
    return u;
}

// A stage of a pass: its name, the planes it computes, its uses and its
// body, a callable run(Planes) that the stage holds. The body is written
// where the stage is, beside its uses; it may capture references (to what
// outlives the pass) and small values, as long as it is trivially copyable
// and no larger than `body_bytes`. The count of its uses is checked when
// it is compiled: a stage with more than `max_uses` does not build.
class Stage {
public:
    static constexpr std::size_t max_uses = 24;
    static constexpr std::size_t body_bytes = 48;

    template <std::size_t N, typename F>
        requires std::is_invocable_v<const F&, Planes>
    Stage(const char* stage_name, Planes z, const Use (&u)[N], const F& body)
        : Stage(stage_name, z, std::to_array(u), body)
    {
    }

    template <std::size_t N, typename F>
        requires std::is_invocable_v<const F&, Planes>
    Stage(const char* stage_name, Planes z, const std::array<Use, N>& u, const F& body)
        : name(stage_name), planes(z), call_([](const void* o, Planes p) { (*static_cast<const F*>(o))(p); })
    {
        static_assert(N <= max_uses, "a stage has more uses than Stage::max_uses: raise it");
        static_assert(std::is_trivially_copyable_v<F> && sizeof(F) <= body_bytes &&
                          alignof(F) <= alignof(std::max_align_t),
                      "a stage's body must be a small trivially copyable callable");
        std::copy(u.begin(), u.end(), uses.begin());
        n_uses = static_cast<int>(N);
        ::new (static_cast<void*>(body_)) F(body);
    }

    void run(Planes z) const { call_(body_, z); }

    const char* name;
    Planes planes;  // the planes it computes
    std::array<Use, max_uses> uses{};
    int n_uses = 0;

private:
    alignas(std::max_align_t) unsigned char body_[body_bytes];
    void (*call_)(const void*, Planes);
};

// A block-sized array (x and y as allocated, any z) of which only a run of
// consecutive z planes is held; its view indexes the held planes by their
// block indices.
class Window {
public:
    // The x and y bounds lo..hi of the array's planes, and whether each
    // plane enters zero-filled.
    void shape(std::string name, int x0, int x1, int y0, int y1, bool zeroed)
    {
        if (name_ == name && x0_ == x0 && x1_ == x1 && y0_ == y0 && y1_ == y1 && zeroed_ == zeroed) return;
        name_ = std::move(name);
        x0_ = x0, x1_ = x1, y0_ = y0, y1_ = y1;
        zeroed_ = zeroed;
        store_.deallocate();
        held_ = false;
    }

    // Room for `planes` planes and `spare` more: the window then moves
    // (copying the planes it keeps) once in spare + 1 pieces. By default
    // as many again twice over. A window of no planes (one that no stage
    // uses) holds no storage.
    void ensure(int planes, int spare = -1)
    {
        const int depth = planes + (spare < 0 ? 2 * planes : spare);
        if (capacity() == depth) return;
        if (depth == 0) {
            store_.deallocate();
            held_ = false;
            return;
        }
        store_.allocate(name_, {x0_, y0_, 0}, {x1_, y1_, depth - 1});
        held_ = false;
    }
    int capacity() const { return store_.allocated() ? store_.extent(2) : 0; }

    // The windows are sized with their arrays, never within a pass: one
    // that a pass finds too shallow is a fault of its owner's sizing.
    void require(int planes) const
    {
        if (capacity() >= planes) return;
        std::fprintf(stderr, "window %s holds %d planes, its pass needs %d\n", name_.c_str(), capacity(), planes);
        std::abort();
    }

    // Forgets every plane: a pass starts on a zero-filled array.
    void release()
    {
        held_ = false;
        base_ = 0;
    }

    // Holds planes z (z.lo never below the last call's): planes already
    // held keep their values.
    void hold(Planes z)
    {
        const int depth = store_.extent(2);
        if (z.hi - z.lo >= depth || (held_ && z.lo < base_)) {
            std::fprintf(stderr, "window %s: planes %d..%d do not fit %d planes from %d\n", name_.c_str(), z.lo, z.hi,
                         depth, base_);
            std::abort();
        }
        if (held_ && z.lo >= base_ && z.hi < base_ + depth) return;
        const std::ptrdiff_t plane = store_.stride(2);
        double* data = store_.data();
        const int kept = held_ ? std::max(0, base_ + depth - z.lo) : 0;
        if (kept > 0) std::copy_n(data + (z.lo - base_) * plane, kept * plane, data);
        if (zeroed_) std::fill(data + kept * plane, data + depth * plane, 0.0);
        base_ = z.lo;
        held_ = true;
    }

    // The view of the planes held now, named by the window.
    Owned view()
    {
        Owned v{quor3d::view(store_), this};
        v.p = v.p - base_ * v.sz;
#ifdef QUOR3D_CHECKED
        v.lo[2] = base_;
        v.hi[2] = base_ + store_.extent(2) - 1;
#endif
        return v;
    }

    std::size_t bytes() const { return store_.size() * sizeof(double); }

private:
    std::string name_;
    int x0_ = 0, x1_ = -1, y0_ = 0, y1_ = -1;
    bool zeroed_ = false;
    quor3d::Array3 store_;
    int base_ = 0;
    bool held_ = false;
};

// Spare planes for a window of `planes` planes in a block of nz cells: a
// window moves, copying what it keeps, once in spare + 1 pieces, and its
// spare planes cost memory in proportion to a plane, not to the block. Up to
// twice its planes, but no more than an eighth of the block's planes, so that
// the windows of a block thin in z hold no more planes than its passes need
// and one more, instead of being so many block-sized arrays.
inline int spare_planes(int planes, int nz) { return std::min(2 * planes, std::max(1, (nz + 5) / 8)); }

// A window of a pass and the view its stages read it through, which the
// loop points at the planes held for each piece.
struct Windowed {
    Window* window;
    Owned* view;
};

// The most stages and windows of one pass: their lags and reaches are kept
// in fixed arrays, so that a pass allocates nothing.
inline constexpr std::size_t max_stages = 64, max_windows = 32;

// Planes per piece of every pass when positive, in place of the depth the
// pass asks for (a depth beyond the pass's planes runs it as one piece).
// Windows too shallow for it are deepened: a forced depth is for tests,
// and only it may make a pass allocate.
inline int forced_depth = 0;

// Each stage's lag, from the rules above.
inline std::array<int, max_stages> lags(std::span<const Stage> stages)
{
    if (stages.size() > max_stages) {
        std::fprintf(stderr, "a piece loop has more than %zu stages\n", max_stages);
        std::abort();
    }
    std::array<int, max_stages> lag{};
    for (std::size_t s = 0; s < stages.size(); ++s)
        for (std::size_t r = 0; r < s; ++r)
            for (int a = 0; a < stages[r].n_uses; ++a)
                for (int b = 0; b < stages[s].n_uses; ++b) {
                    const Use &earlier = stages[r].uses[a], &later = stages[s].uses[b];
                    if (earlier.owner != later.owner) continue;
                    int need = lag[r];
                    if (earlier.writes && !later.writes) need += later.hi;
                    else if (!earlier.writes && later.writes) need -= earlier.lo;
                    else if (!earlier.writes) continue;  // two reads
                    lag[s] = std::max(lag[s], need);
                }
    return lag;
}

// The pieces of a pass run from the first plane any stage computes to the
// last plus the lag of the stage that trails most.
struct Extent {
    int first, last, trail;
};
inline Extent extent(std::span<const Stage> stages, const std::array<int, max_stages>& lag)
{
    if (stages.empty()) return {0, -1, 0};
    Extent e{stages[0].planes.lo, stages[0].planes.hi, 0};
    for (std::size_t s = 0; s < stages.size(); ++s) {
        e.first = std::min(e.first, stages[s].planes.lo);
        e.last = std::max(e.last, stages[s].planes.hi);
        e.trail = std::max(e.trail, lag[s]);
    }
    return e;
}

// Planes per piece of a pass asked for `depth`: never more than it has.
inline int piece_planes(const Extent& e, int depth) { return std::min(depth, e.last + e.trail - e.first + 1); }

// Where the stages reach into one array: in the piece from plane k, planes
// k + lo .. k + depth - 1 + hi; and the planes any stage touches at all,
// its own planes widened by its reach, beyond which a window need hold
// nothing (so that in a block of few planes it moves, copying what it
// keeps, seldom or never). `used`: some stage names the array.
struct Reach {
    int lo = 0, hi = 0;
    Planes touched{std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
    bool used = false;
};
inline Reach reach(std::span<const Stage> stages, const std::array<int, max_stages>& lag, const void* owner)
{
    Reach r;
    for (std::size_t s = 0; s < stages.size(); ++s)
        for (int u = 0; u < stages[s].n_uses; ++u) {
            const Use& use = stages[s].uses[u];
            if (use.owner != owner) continue;
            const int lo = use.lo - lag[s], hi = use.hi - lag[s];
            const Planes t{stages[s].planes.lo + use.lo, stages[s].planes.hi + use.hi};
            r.lo = r.used ? std::min(r.lo, lo) : lo;
            r.hi = r.used ? std::max(r.hi, hi) : hi;
            r.touched = r.used ? Planes{std::min(r.touched.lo, t.lo), std::max(r.touched.hi, t.hi)} : t;
            r.used = true;
        }
    return r;
}

// The planes a window holds at once in pieces of `depth` planes.
inline int held_planes(const Reach& r, int depth) { return r.used ? depth + r.hi - r.lo : 0; }

// The lags and the extent of a pass, found once from its stages' uses.
struct Schedule {
    explicit Schedule(std::span<const Stage> s) : stages(s), lag(lags(s)), extent(pieces::extent(s, lag)) {}

    // The planes the window `owner` must hold for this pass asked to run
    // `depth` planes per piece: what its owner makes it hold, found as the
    // pass finds it, so that the two never differ.
    int window_planes(const Window& owner, int depth) const
    {
        return held_planes(reach(stages, lag, &owner), piece_planes(extent, depth));
    }

    std::span<const Stage> stages;
    std::array<int, max_stages> lag;
    Extent extent;
};

// Runs the stages as one pass, `depth` planes per piece, with the windows
// held where the stages reach.
inline void run(std::span<const Stage> stages, std::span<const Windowed> windows, int depth)
{
    if (stages.empty()) return;
    const Schedule schedule(stages);
    const std::array<int, max_stages>& lag = schedule.lag;
    const Extent& e = schedule.extent;
    depth = piece_planes(e, forced_depth > 0 ? forced_depth : depth);
    if (windows.size() > max_windows) {
        std::fprintf(stderr, "a piece loop has more than %zu windows\n", max_windows);
        std::abort();
    }
    std::array<Reach, max_windows> reaches{};
    for (std::size_t x = 0; x < windows.size(); ++x) {
        reaches[x] = reach(stages, lag, windows[x].window);
        const int planes = held_planes(reaches[x], depth);
        if (forced_depth > 0 && windows[x].window->capacity() < planes) windows[x].window->ensure(planes);
        windows[x].window->require(planes);
        windows[x].window->release();
    }
#ifdef QUOR3D_COUNT_PASSES
    // The stages run on planes that stay in cache: the pass visits the block
    // once, as far as its widest stage reaches.
    const double visited_before = quor3d::visited_points;
    std::array<double, max_stages> stage_points{};
#endif
    for (int k = e.first; k <= e.last + e.trail; k += depth) {
        for (std::size_t x = 0; x < windows.size(); ++x) {
            const Reach& r = reaches[x];
            const Planes held{std::max(k + r.lo, r.touched.lo), std::min(k + depth - 1 + r.hi, r.touched.hi)};
            if (!r.used || held.lo > held.hi) continue;  // no stage touches it in this piece
            windows[x].window->hold(held);
            *windows[x].view = windows[x].window->view();
        }
        for (std::size_t s = 0; s < stages.size(); ++s) {
            const Planes own = stages[s].planes;
            const Planes z{std::max(own.lo, k - lag[s]), std::min(own.hi, k + depth - 1 - lag[s])};
            if (z.lo > z.hi) continue;
#ifdef QUOR3D_CHECKED
            // A stage sees of each window only the planes its uses declare
            // around the planes it computes: a use declared short, which
            // another stage's reach may hide from the lags and the window
            // sizes, then stops the checked build at the first access
            // beyond it.
            for (const Windowed& x : windows) {
                Owned v = x.window->view();
                int lo = std::numeric_limits<int>::max(), hi = std::numeric_limits<int>::min();
                for (int u = 0; u < stages[s].n_uses; ++u) {
                    const Use& use = stages[s].uses[u];
                    if (use.owner != x.window) continue;
                    lo = std::min(lo, z.lo + use.lo);
                    hi = std::max(hi, z.hi + use.hi);
                }
                v.lo[2] = std::max(v.lo[2], lo);
                v.hi[2] = std::min(v.hi[2], hi);
                *x.view = v;
            }
#endif
#ifdef QUOR3D_COUNT_PASSES
            const double before = quor3d::visited_points;
#endif
            stages[s].run(z);
#ifdef QUOR3D_COUNT_PASSES
            stage_points[s] += quor3d::visited_points - before;
#endif
        }
    }
#ifdef QUOR3D_COUNT_PASSES
    quor3d::visited_points = visited_before + *std::max_element(stage_points.begin(), stage_points.begin() + stages.size());
#endif
    for (const Windowed& x : windows) x.window->release();
}

inline void run(std::span<const Stage> stages, int depth) { run(stages, {}, depth); }

}  // namespace pieces
