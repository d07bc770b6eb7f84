#include "haloswap.hpp"

#include <mpi.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>
#include <vector>

#include "block_allocator.hpp"
#include "constants.hpp"
#include "shared_data.hpp"
#include "view.hpp"

namespace haloswap {
namespace {

using quor3d::Array3;
using quor3d::View3;

// Tags of the three kinds of message of an axis, so that with the same
// process on both sides (two processes, or one, along a periodic axis) no
// message can be taken for another.
int tag_downward() { return sd::tag; }
int tag_upward() { return sd::tag + 1; }
int tag_second_layer() { return sd::tag + 2; }

struct Box {
    std::array<int, 3> lo, hi;
    std::ptrdiff_t count() const
    {
        std::ptrdiff_t c = 1;
        for (int d = 0; d < 3; ++d) c *= hi[d] - lo[d] + 1;
        return c;
    }
};

// The arrays of one refresh: array m of a field of centring c, with its
// bounds.
struct Slot {
    Array3* a;
    exchanged::Centring centring;
    int m;
    Bounds bounds;
};

Bounds bounds_of(const Array3& a)
{
    return {{a.lower(0), a.lower(1), a.lower(2)}, {a.upper(0), a.upper(1), a.upper(2)}};
}
constexpr int most_arrays = 11;

[[noreturn]] void refuse(const char* what)
{
    std::fprintf(stderr, "halo exchange: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

int collect(Fields fields, std::array<Slot, most_arrays>& slots)
{
    int count = 0;
    for (const exchanged::Field* f : fields)
        for (int m = 0; m < 3; ++m) {
            if (f->arrays[m] == nullptr) continue;
            if (count == most_arrays) refuse("more arrays in one refresh than the five fields hold");
            slots[count++] = {f->arrays[m], f->centring, m, bounds_of(*f->arrays[m])};
        }
    return count;
}

// What one message carries: a slab of each array of the refresh (an empty
// box for an array with nothing to send), and where it lands on arrival.
struct Message {
    std::array<Box, most_arrays> send{}, recv{};
    std::ptrdiff_t count = 0;
    int tag = 0;
    void add(int slot, const Box& from, const Box& to)
    {
        send[slot] = from;
        recv[slot] = to;
        count += from.count();
        // MPI counts elements in an int.
        if (count > std::numeric_limits<int>::max()) refuse("a message would hold more elements than MPI can count");
    }
};

// The two messages of an axis, and, with two cells along a staggered axis,
// a third: there the top slab would carry position 0 before the lower
// neighbour's value has reached it, so its last layer travels on its own
// once position 0 has arrived.
struct AxisMessages {
    Message down;    // layers 1..2 to the lower neighbour, into n+1..n+2 of the upper one
    Message up;      // the top layers to the upper neighbour, into the lower ghosts
    Message second;  // position 0 to the upper neighbour, into -2
};

// A face that takes far-field states computes its first ghost layer itself
// at every transverse point, also where that point lies in the block of a
// neighbour along another axis; from local values there, which differ with
// the block's size. Where a later axis ends at such a face, the slabs of
// the earlier axes therefore reach into its ghost layers, so the owner's
// values replace the local ones, as the whole planes of the node-centred
// arrays do anyway. The wall rules keep the extents of `transverse`.
// Before the process grid exists no face has a neighbour: the start-up
// memory check then counts the slabs of a process at the far-field faces,
// the largest.
Range shipped(const Bounds& a, exchanged::Centring c, int m, int axis, int across)
{
    Range r = transverse(a, c, m, axis, across);
    if (!sd::farfield) return r;
    auto takes_far_field = [&](bool upper) {
        return sd::face_kind(across, upper) == constants::bc_open && sd::neighbour(across, upper) == MPI_PROC_NULL;
    };
    if (takes_far_field(false)) r.lo = a.lower[across];
    if (takes_far_field(true)) r.hi = a.upper[across];
    return r;
}

AxisMessages messages_of(const Slot* slots, int count, int axis)
{
    const int n = sd::cells(axis);
    AxisMessages m;
    m.down.tag = tag_downward();
    m.up.tag = tag_upward();
    m.second.tag = tag_second_layer();
    for (int s = 0; s < count; ++s) {
        const Slot& slot = slots[s];
        const bool staggered = exchanged::staggered(slot.centring, slot.m, axis);
        Box plane{};
        for (int e = 0; e < 3; ++e) {
            if (e == axis) continue;
            const Range r = shipped(slot.bounds, slot.centring, slot.m, axis, e);
            plane.lo[e] = r.lo;
            plane.hi[e] = r.hi;
        }
        auto layers = [&](int lo, int hi) {
            Box b = plane;
            b.lo[axis] = lo;
            b.hi[axis] = hi;
            return b;
        };
        const bool second = staggered && n == 2;
        const int top = !staggered || second ? n - 1 : n - 2;  // position n goes up on a staggered axis
        m.down.add(s, layers(1, 2), layers(n + 1, n + 2));
        m.up.add(s, layers(top, n), layers(top - n, 0));
        if (second) m.second.add(s, layers(0, 0), layers(-2, -2));
        else m.second.add(s, layers(0, -1), layers(0, -1));
    }
    return m;
}

// Copies between a slab of an array and its run of a message buffer, and
// returns the end of the run. A writable view is unpacked into, a read-only
// one packed from. A box lies inside the array when its two corners do, so
// the checked build checks those and the loops go unchecked.
//
// The x slabs' rows hold two or three elements spread a whole array row
// apart: those are plain moves with a row pointer stepping by the stride
// (a call per row would cost twice as much). The y and z slabs' rows are
// long and copied by memcpy, merged into one run where consecutive rows or
// planes lie next to each other in the array.
template <typename E>
auto copy_slab(View3<E> v, const Box& b, std::conditional_t<std::is_const_v<E>, double*, const double*> buffer)
{
    constexpr bool to_array = !std::is_const_v<E>;
    if (b.count() == 0) return buffer;
    (void)v(b.lo[0], b.lo[1], b.lo[2]);
    (void)v(b.hi[0], b.hi[1], b.hi[2]);
    const std::ptrdiff_t length = b.hi[0] - b.lo[0] + 1, rows = b.hi[1] - b.lo[1] + 1;
    auto short_rows = [&]<int L>() {
        auto* __restrict buf = buffer;
        for (int k = b.lo[2]; k <= b.hi[2]; ++k) {
            E* __restrict row = &v(b.lo[0], b.lo[1], k);
            for (std::ptrdiff_t j = 0; j < rows; ++j, row += v.sy, buf += L)
                for (int i = 0; i < L; ++i) {
                    if constexpr (to_array) row[i] = buf[i];
                    else buf[i] = row[i];
                }
        }
    };
    switch (length) {
    case 1: short_rows.template operator()<1>(); return buffer + b.count();
    case 2: short_rows.template operator()<2>(); return buffer + b.count();
    case 3: short_rows.template operator()<3>(); return buffer + b.count();
    default: break;
    }
    // Runs: a row, the rows of a plane, or the whole box.
    const bool rows_adjacent = length == v.sy, planes_adjacent = rows_adjacent && rows * v.sy == v.sz;
    const std::ptrdiff_t run = planes_adjacent ? b.count() : rows_adjacent ? rows * length : length;
    const int run_rows = rows_adjacent ? 1 : static_cast<int>(rows);
    const int run_planes = planes_adjacent ? 1 : b.hi[2] - b.lo[2] + 1;
    const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(run);
    for (int k = 0; k < run_planes; ++k)
        for (int j = 0; j < run_rows; ++j, buffer += run) {
            E* at = &v(b.lo[0], b.lo[1] + j, b.lo[2] + k);
            if constexpr (to_array) std::memcpy(at, buffer, bytes);
            else std::memcpy(buffer, at, bytes);
        }
    return buffer;
}

// Copies box `from` of an array onto box `to`, of the same shape and apart
// from it: a message a process would send itself. Rows are copied whole, as
// copy_slab copies them.
void copy_box(View3<double> v, const Box& from, const Box& to)
{
    if (from.count() == 0) return;
    (void)v(from.lo[0], from.lo[1], from.lo[2]);
    (void)v(from.hi[0], from.hi[1], from.hi[2]);
    (void)v(to.lo[0], to.lo[1], to.lo[2]);
    (void)v(to.hi[0], to.hi[1], to.hi[2]);
    const std::ptrdiff_t length = from.hi[0] - from.lo[0] + 1;
    for (int k = 0; k <= from.hi[2] - from.lo[2]; ++k)
        for (int j = 0; j <= from.hi[1] - from.lo[1]; ++j) {
            const double* __restrict src = &v(from.lo[0], from.lo[1] + j, from.lo[2] + k);
            double* __restrict dst = &v(to.lo[0], to.lo[1] + j, to.lo[2] + k);
            for (std::ptrdiff_t i = 0; i < length; ++i) dst[i] = src[i];
        }
}

// The four messages of an axis (two out, two in) share one block of whole
// huge pages, made at start-up for the largest refresh of the run
// (reserve_buffers), so that no refresh allocates. Between processes on one
// machine each message pins the sender's pages and copies through the
// page tables of both: with huge pages a refresh is about a fifth faster,
// and one block for all four keeps the rounding to a single page.
class Buffers {
public:
    // Room for four messages of `count` elements; the block moves only when
    // it grows, so this is called before any message of an axis is posted.
    void reserve(std::ptrdiff_t count)
    {
        if (count > capacity_) make(count);
    }
    // Room for four messages of `count` elements and no more.
    void make(std::ptrdiff_t count)
    {
        if (quarter_of_block(count) == capacity_) return;
        capacity_ = quarter_of_block(count);
        storage_ = Storage(static_cast<std::size_t>(4 * capacity_));
    }
    // The room of each message for a largest message of `count`.
    static std::ptrdiff_t quarter_of_block(std::ptrdiff_t count)
    {
        if (count == 0) return 0;
        constexpr std::ptrdiff_t quarter_page = quor3d::BlockAllocator<double>::huge_page / sizeof(double) / 4;
        return (count + quarter_page - 1) / quarter_page * quarter_page;
    }
    std::size_t bytes() const { return storage_.size() * sizeof(double); }
    double* to_lower() { return storage_.data(); }
    double* to_upper() { return storage_.data() + capacity_; }
    double* from_lower() { return storage_.data() + 2 * capacity_; }
    double* from_upper() { return storage_.data() + 3 * capacity_; }

private:
    using Storage = std::vector<double, quor3d::BlockAllocator<double>>;
    Storage storage_;
    std::ptrdiff_t capacity_ = 0;
};
Buffers buffers;

// The messages of one swap in flight: posted by post_swap, completed by
// complete_swap. Nothing is sent to or received from a missing neighbour:
// those ghosts keep their values.
struct Swap {
    const Slot* slots = nullptr;
    int count = 0;
    const Message* down = nullptr;
    const Message* up = nullptr;
    bool recv_down = false, recv_up = false;
    MPI_Request requests[4] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL, MPI_REQUEST_NULL, MPI_REQUEST_NULL};
};

// Posts the receives of `down` from the upper neighbour and of `up` from the
// lower one (either may be null), then packs and sends them.
void post_swap(Swap& w, const Slot* slots, int count, int lower, int upper, const Message* down, const Message* up)
{
    w = Swap{};
    w.slots = slots;
    w.count = count;
    w.down = down;
    w.up = up;
    // With one process along a periodic axis both neighbours are this
    // process: its slabs go straight to its own ghosts, where the messages
    // would have put them. A slab's source and target layers never overlap,
    // nor those of the two directions, so the order of the copies is free.
    if (lower == sd::rank && upper == sd::rank) {
        for (const Message* m : {down, up}) {
            if (m == nullptr) continue;
            for (int s = 0; s < count; ++s) copy_box(quor3d::view(*slots[s].a), m->send[s], m->recv[s]);
        }
        return;
    }
    const bool send_down = down != nullptr && down->count > 0 && lower != MPI_PROC_NULL;
    w.recv_down = down != nullptr && down->count > 0 && upper != MPI_PROC_NULL;
    const bool send_up = up != nullptr && up->count > 0 && upper != MPI_PROC_NULL;
    w.recv_up = up != nullptr && up->count > 0 && lower != MPI_PROC_NULL;
    buffers.reserve(std::max(send_down || w.recv_down ? down->count : 0, send_up || w.recv_up ? up->count : 0));
    // Receives first, so the sends can be delivered at once.
    if (w.recv_down)
        sd::errcode = MPI_Irecv(buffers.from_upper(), static_cast<int>(down->count), sd::mpireal, upper, down->tag,
                                sd::comm, &w.requests[0]);
    if (w.recv_up)
        sd::errcode = MPI_Irecv(buffers.from_lower(), static_cast<int>(up->count), sd::mpireal, lower, up->tag,
                                sd::comm, &w.requests[1]);
    auto send = [&](const Message& m, double* buffer, int dest, MPI_Request* request) {
        double* out = buffer;
        for (int s = 0; s < count; ++s) out = copy_slab(quor3d::cview(*slots[s].a), m.send[s], out);
        sd::errcode = MPI_Isend(buffer, static_cast<int>(m.count), sd::mpireal, dest, m.tag, sd::comm, request);
    };
    if (send_down) send(*down, buffers.to_lower(), lower, &w.requests[2]);
    if (send_up) send(*up, buffers.to_upper(), upper, &w.requests[3]);
}

// Waits for the messages of a posted swap and unpacks them.
void complete_swap(Swap& w)
{
    auto receive = [&](const Message& m, const double* in) {
        for (int s = 0; s < w.count; ++s) in = copy_slab(quor3d::view(*w.slots[s].a), m.recv[s], in);
    };
    // Each message is unpacked as soon as it is in, while the other may
    // still be on its way.
    for (int left = w.recv_down + w.recv_up; left > 0; --left) {
        int which = MPI_UNDEFINED;
        sd::errcode = MPI_Waitany(2, w.requests, &which, MPI_STATUS_IGNORE);
        if (which == 0) receive(*w.down, buffers.from_upper());
        if (which == 1) receive(*w.up, buffers.from_lower());
    }
    sd::errcode = MPI_Waitall(2, w.requests + 2, MPI_STATUSES_IGNORE);
}

// The one axis of a refresh that may be in flight: its messages share the
// one set of buffers.
struct AxisInFlight {
    bool active = false;
    std::array<Slot, most_arrays> slots{};
    int count = 0;
    AxisMessages m;
    int lower = MPI_PROC_NULL, upper = MPI_PROC_NULL;
    Swap first;
} in_flight;

void exchange(Fields fields)
{
    for (int axis : axis_order) exchange_axis(fields, axis);
}

}  // namespace

Range transverse(const Bounds& a, exchanged::Centring c, int m, int axis, int across)
{
    if (c == exchanged::Centring::node || order_position(across) < order_position(axis))
        return {a.lower[across], a.upper[across]};
    // A face field's own axis starts at its lower face, position 0: the
    // exchange along that axis, which comes later, overwrites it where a lower
    // neighbour exists, and where none does this is the only pass that fills
    // it in the earlier axes' ghost layers.
    return {exchanged::staggered(c, m, across) ? 0 : 1, sd::cells(across)};
}

Range transverse(const quor3d::Array3& a, exchanged::Centring c, int m, int axis, int across)
{
    return transverse(bounds_of(a), c, m, axis, across);
}

std::size_t buffer_elements(Fields fields, const std::function<Bounds(const Array3&)>& bounds,
                            const std::array<bool, 3>& exchanged)
{
    std::array<Slot, most_arrays> slots{};
    const int count = collect(fields, slots);
    for (int s = 0; s < count; ++s) slots[s].bounds = bounds(*slots[s].a);
    std::ptrdiff_t largest = 0;
    for (int axis = 0; axis < 3; ++axis) {
        if (!exchanged[axis]) continue;
        const AxisMessages m = messages_of(slots.data(), count, axis);
        largest = std::max({largest, m.down.count, m.up.count, m.second.count});
    }
    return 4 * static_cast<std::size_t>(Buffers::quarter_of_block(largest));
}

std::size_t buffer_bytes() { return buffers.bytes(); }

void reserve_buffers(Fields fields)
{
    std::array<bool, 3> exchanged{};
    for (int axis = 0; axis < 3; ++axis)
        for (bool side : {false, true}) {
            const int n = sd::neighbour(axis, side);
            exchanged[axis] = exchanged[axis] || (n != MPI_PROC_NULL && n != sd::rank);
        }
    const std::size_t elements = buffer_elements(fields, bounds_of, exchanged);
    buffers.make(static_cast<std::ptrdiff_t>(elements / 4));
}

void start_axis(Fields fields, int axis)
{
    AxisInFlight& f = in_flight;
    if (f.active) refuse("an axis was started while another is still in flight");
    f.active = true;
    f.count = collect(fields, f.slots);
    f.m = messages_of(f.slots.data(), f.count, axis);
    f.lower = sd::neighbour(axis, false);
    f.upper = sd::neighbour(axis, true);
    post_swap(f.first, f.slots.data(), f.count, f.lower, f.upper, &f.m.down, &f.m.up);
}

void finish_axis()
{
    AxisInFlight& f = in_flight;
    if (!f.active) refuse("an axis was finished that was never started");
    complete_swap(f.first);
    // The lone top layer of two cells along a staggered axis leaves only
    // now that position 0 has arrived.
    Swap second;
    post_swap(second, f.slots.data(), f.count, f.lower, f.upper, nullptr, &f.m.second);
    complete_swap(second);
    f.active = false;
}

void exchange_axis(Fields fields, int axis)
{
    start_axis(fields, axis);
    finish_axis();
}

void bfield_mpi() { exchange(std::array{&exchanged::bfield}); }
void energy_mpi() { exchange(std::array{&exchanged::energy}); }
void density_mpi() { exchange(std::array{&exchanged::density}); }
void velocity_mpi() { exchange(std::array{&exchanged::velocity}); }
void remap_v_mpi() { exchange(std::array{&exchanged::half_step_velocity}); }

}  // namespace haloswap
