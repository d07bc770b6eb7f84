// Ghost layers after the boundary routines, on every process layout: fields
// hold a function of the global index, and every element of every field,
// ghosts included, must equal what one process holding the whole domain
// holds there: the periodic image, the wall rule applied to the global
// function, or, past an open face, whatever was there before. Each split
// grid is compared with a model of those rules and, element by element, with
// the same domain refreshed on one process.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "boundary.hpp"
#include "constants.hpp"
#include "haloswap.hpp"
#include "layouts.hpp"
#include "shared_data.hpp"
#include "state_support.hpp"

// Every message the process sends or posts for receipt, through the MPI
// profiling interface: their sizes and partners are part of the contract.
namespace {
struct Message {
    bool send;
    int count, peer, tag;
};
std::vector<Message>* recorded = nullptr;
}  // namespace

extern "C" int MPI_Isend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm,
                         MPI_Request* request)
{
    if (recorded != nullptr) recorded->push_back({true, count, dest, tag});
    return PMPI_Isend(buf, count, type, dest, tag, comm, request);
}

extern "C" int MPI_Irecv(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
                         MPI_Request* request)
{
    if (recorded != nullptr) recorded->push_back({false, count, source, tag});
    return PMPI_Irecv(buf, count, type, source, tag, comm, request);
}

namespace {

using constants::bc_open;
using constants::bc_other;
using constants::bc_periodic;
using quor3d::Array3;
using quor3d_test::describe;
using quor3d_test::process_layouts;

enum class Kind { periodic, wall, open };
enum class Rule { zero_gradient, magnetic, velocity };

struct Field {
    Array3* a;
    int id;
    Rule rule;
};

std::vector<Field> all_fields()
{
    return {{&sd::bx, 1, Rule::magnetic},     {&sd::by, 2, Rule::magnetic},  {&sd::bz, 3, Rule::magnetic},
            {&sd::energy, 4, Rule::zero_gradient}, {&sd::rho, 5, Rule::zero_gradient}, {&sd::vx, 6, Rule::velocity},
            {&sd::vy, 7, Rule::velocity},     {&sd::vz, 8, Rule::velocity},  {&sd::vx1, 9, Rule::velocity},
            {&sd::vy1, 10, Rule::velocity},   {&sd::vz1, 11, Rule::velocity}};
}

int coordinate(int d) { return sd::coordinates[2 - d]; }
int global_cells(int d) { return d == 0 ? sd::nx_global : d == 1 ? sd::ny_global : sd::nz_global; }
bool staggered(const Array3& a, int d) { return a.lower(d) == -2; }

using Index = std::array<int, 3>;

Index global_index(const Index& l)
{
    Index g{};
    for (int d = 0; d < 3; ++d) g[d] = sd::cells(d) * coordinate(d) + l[d];
    return g;
}

// Distinct for every field and global position -3..124 on each axis.
double f(int id, const Index& g) { return id * 2097152.0 + (g[2] + 3) * 16384.0 + (g[1] + 3) * 128.0 + (g[0] + 3); }

// What the process owns holds f; a staggered position 0, which the lower
// block also holds, is marked by +0.5; every ghost holds -f.
double owned_value(const Field& field, const Index& g, bool face0)
{
    return f(field.id, g) + (face0 ? 0.5 : 0.0);
}
double ghost_value(const Field& field, const Index& g) { return -f(field.id, g); }

bool is_ghost(const Array3& a, int d, int local) { return local < (staggered(a, d) ? 0 : 1) || local > sd::cells(d); }

void fill(const Field& field)
{
    Array3& a = *field.a;
    for (int k = a.lower(2); k <= a.upper(2); ++k)
        for (int j = a.lower(1); j <= a.upper(1); ++j)
            for (int i = a.lower(0); i <= a.upper(0); ++i) {
                const Index l{i, j, k};
                bool ghost = false, face0 = false;
                for (int d = 0; d < 3; ++d) {
                    ghost = ghost || is_ghost(a, d, l[d]);
                    face0 = face0 || (staggered(a, d) && l[d] == 0);
                }
                const Index g = global_index(l);
                a(i, j, k) = ghost ? ghost_value(field, g) : owned_value(field, g, face0);
            }
}

// The kinds of the two faces of an axis; a periodic axis is periodic at both.
struct AxisKinds {
    Kind lower, upper;
};
using FaceKinds = std::array<AxisKinds, 3>;  // x, y, z

struct Mapped {
    int g;
    bool stale = false;  // past an open face: nothing fills it
    bool zero = false;   // on or past a wall, for the velocities
    bool face0 = false;  // the domain's own position 0, which no lower block overwrites
};

// Where one process holding the whole domain takes the value of global
// position g along axis d from.
Mapped map_axis(const AxisKinds& kinds, Rule rule, bool stag, int d, int g)
{
    const int n = global_cells(d);
    const bool periodic = kinds.lower == Kind::periodic;
    const int first = stag && !periodic ? 0 : 1;
    if (g >= first && g <= n) {
        const bool on_wall = (g == 0 && kinds.lower == Kind::wall) || (g == n && kinds.upper == Kind::wall);
        if (rule == Rule::velocity && on_wall) return {g, false, true};
        return {g, false, false, stag && g == 0};
    }
    if (periodic) return {((g - 1) % n + n) % n + 1};
    if ((g < first ? kinds.lower : kinds.upper) == Kind::open) return {g, true};
    if (rule == Rule::velocity) return {g, false, true};
    if (rule == Rule::zero_gradient) return {g < 1 ? 1 : n};
    if (!stag) {  // tangential field: mirrored about the wall between two cells
        if (g < 1) return {1 - g};
        return {2 * n + 1 - g};
    }
    if (d == 0 && g > n) return {n};  // bx at the +x wall keeps its face value
    const int m = g < 0 ? -g : 2 * n - g;  // normal field: mirrored about the wall face
    return {m, false, false, m == 0};
}

int order_of(int d) { return d == 2 ? 0 : d == 0 ? 1 : 2; }  // z, x, y

double expected(const Field& field, const FaceKinds& kinds, const Index& g)
{
    const Array3& a = *field.a;
    std::array<Mapped, 3> r{};
    bool stale = false, zero = false;
    int last_stale = -1;
    for (int d = 0; d < 3; ++d) {
        r[d] = map_axis(kinds[d], field.rule, staggered(a, d), d, g[d]);
        stale = stale || r[d].stale;
        zero = zero || r[d].zero;
        if (r[d].stale) last_stale = std::max(last_stale, order_of(d));
    }
    if (zero) return 0.0;
    // Slabs of the cell- and face-centred fields cover, across their axis,
    // only the interior of the axes exchanged later: a ghost past an open
    // face keeps its value along every axis exchanged before that face's.
    Index m{};
    bool face0 = false;
    for (int d = 0; d < 3; ++d) {
        const bool kept = field.rule != Rule::velocity && order_of(d) < last_stale;
        m[d] = kept ? g[d] : r[d].g;
        face0 = face0 || (!kept && r[d].face0);
    }
    return stale ? ghost_value(field, m) : owned_value(field, m, face0);
}

// Reports the first few mismatches of one process; returns their number
// summed over all processes.
class Mismatches {
public:
    explicit Mismatches(std::string where) : where_(std::move(where)) {}
    void check(const Array3& a, const Index& l, const Index& g, double got, double want)
    {
        if (got == want) return;
        if (++count_ > 5) return;
        ADD_FAILURE() << where_ << ", rank " << sd::rank << ": " << a.name() << "(" << l[0] << ", " << l[1] << ", "
                      << l[2] << ") global (" << g[0] << ", " << g[1] << ", " << g[2] << ") holds " << got
                      << ", expected " << want;
    }
    int total() const
    {
        int total = 0;
        MPI_Allreduce(&count_, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
        return total;
    }

private:
    std::string where_;
    int count_ = 0;
};

template <typename Visit>
void for_each_element(const Array3& a, Visit&& visit)
{
    for (int k = a.lower(2); k <= a.upper(2); ++k)
        for (int j = a.lower(1); j <= a.upper(1); ++j)
            for (int i = a.lower(0); i <= a.upper(0); ++i) visit(Index{i, j, k});
}

// Compares every element of every field with the model.
int check_model(const FaceKinds& kinds, const std::string& where)
{
    Mismatches wrong(where);
    for (const Field& field : all_fields())
        for_each_element(*field.a, [&](const Index& l) {
            const Index g = global_index(l);
            wrong.check(*field.a, l, g, (*field.a)(l[0], l[1], l[2]), expected(field, kinds, g));
        });
    return wrong.total();
}

// The domain of the current state on this process alone, on a one-process
// grid of its own: the boundary fields are reallocated at the global size.
// The next make_state starts afresh from the world again.
class OneProcessGrid {
public:
    OneProcessGrid() : world_(sd::comm)
    {
        int dims[3] = {1, 1, 1};
        int periods[3] = {sd::zbc_front == bc_periodic, sd::ybc_up == bc_periodic, sd::xbc_left == bc_periodic};
        MPI_Cart_create(MPI_COMM_SELF, 3, dims, periods, 0, &sd::comm);
        MPI_Cart_shift(sd::comm, 2, 1, &sd::left, &sd::right);
        MPI_Cart_shift(sd::comm, 1, 1, &sd::down, &sd::up);
        MPI_Cart_shift(sd::comm, 0, 1, &sd::front, &sd::back);
        sd::coordinates = {0, 0, 0};
        const Index local{sd::nx, sd::ny, sd::nz};
        sd::nx = sd::nx_global;
        sd::ny = sd::ny_global;
        sd::nz = sd::nz_global;
        for (const Field& field : all_fields()) {
            Array3& a = *field.a;
            Index lower{}, upper{};
            for (int d = 0; d < 3; ++d) {
                lower[d] = a.lower(d);
                upper[d] = a.upper(d) - local[d] + global_cells(d);
            }
            a.allocate(a.name(), lower, upper);
        }
    }
    ~OneProcessGrid()
    {
        MPI_Comm_free(&sd::comm);
        sd::comm = world_;
    }
    OneProcessGrid(const OneProcessGrid&) = delete;
    OneProcessGrid& operator=(const OneProcessGrid&) = delete;

private:
    MPI_Comm world_;
};

int face_kind(Kind k) { return k == Kind::periodic ? bc_periodic : k == Kind::wall ? bc_other : bc_open; }

struct FaceConfig {
    const char* name;
    FaceKinds kinds;
};

constexpr AxisKinds periodic{Kind::periodic, Kind::periodic};
constexpr AxisKinds walls{Kind::wall, Kind::wall};
constexpr AxisKinds open{Kind::open, Kind::open};
constexpr AxisKinds open_wall{Kind::open, Kind::wall};  // lower face open, upper a wall
constexpr AxisKinds wall_open{Kind::wall, Kind::open};

const FaceConfig configs[] = {
    {"all periodic", {periodic, periodic, periodic}},
    {"all walls", {walls, walls, walls}},
    {"x periodic, y and z walls", {periodic, walls, walls}},
    {"x wall, y periodic, z open", {walls, periodic, open}},
    {"x open, y wall, z periodic", {open, walls, periodic}},
    {"all open", {open, open, open}},
    {"x open below and wall above, y periodic, z wall below and open above",
     {open_wall, periodic, wall_open}},
    {"x wall below and open above, y open below and wall above, z periodic",
     {wall_open, open_wall, periodic}},
};

quor3d_test::StateOptions options(const quor3d_test::Layout& layout, const Index& block, const FaceKinds& kinds)
{
    quor3d_test::StateOptions o;
    for (int d = 0; d < 3; ++d) {
        o.cells[d] = block[d] * layout.procs[d];
        o.faces[2 * d] = face_kind(kinds[d].lower);
        o.faces[2 * d + 1] = face_kind(kinds[d].upper);
    }
    o.procs = layout.procs;
    return o;
}

void refresh_all()
{
    boundary::boundary_conditions();
    boundary::remap_v_bcs();
}

TEST(BoundaryConditions, GhostsMatchOneProcessOnEveryLayoutAndFaceMix)
{
    const Index blocks[] = {{2, 2, 2}, {3, 4, 5}, {2, 3, 2}};
    for (const auto& layout : process_layouts())
        for (const auto& block : blocks)
            for (const auto& config : configs) {
                quor3d_test::make_state(options(layout, block, config.kinds));
                for (const Field& field : all_fields()) fill(field);
                refresh_all();
                const std::string where = describe(layout) + ", block " + std::to_string(block[0]) + "x" +
                                          std::to_string(block[1]) + "x" + std::to_string(block[2]) + ", " +
                                          config.name;
                EXPECT_EQ(check_model(config.kinds, where), 0) << where;

                // The same domain on one process, element by element.
                std::vector<Array3> split;
                for (const Field& field : all_fields()) split.push_back(field.a->copy());
                const Index cells{sd::nx, sd::ny, sd::nz};
                const auto coordinates = sd::coordinates;
                {
                    OneProcessGrid one;
                    for (const Field& field : all_fields()) fill(field);
                    refresh_all();
                    EXPECT_EQ(check_model(config.kinds, where + ", one process"), 0);
                    Mismatches wrong(where + ", split against one process");
                    std::size_t s = 0;
                    for (const Field& field : all_fields()) {
                        const Array3& mine = split[s++];
                        for_each_element(mine, [&](const Index& l) {
                            Index g{};
                            for (int d = 0; d < 3; ++d) g[d] = cells[d] * coordinates[2 - d] + l[d];
                            wrong.check(mine, l, g, mine(l[0], l[1], l[2]), (*field.a)(g[0], g[1], g[2]));
                        });
                    }
                    EXPECT_EQ(wrong.total(), 0) << where;
                }
            }
}

TEST(BoundaryConditions, EachFamilyRoutineMatchesTheDriver)
{
    // The per-family routines the physics calls between full refreshes.
    const auto layout = process_layouts().back();
    const FaceKinds kinds{walls, periodic, wall_open};
    for (const Index& block : {Index{3, 3, 3}, Index{2, 2, 2}}) {
        quor3d_test::make_state(options(layout, block, kinds));
        for (const Field& field : all_fields()) fill(field);
        boundary::bfield_bcs();
        boundary::energy_bcs();
        boundary::density_bcs();
        boundary::velocity_bcs();
        boundary::remap_v_bcs();
        EXPECT_EQ(check_model(kinds, describe(layout)), 0);
    }
}

// The continuation's refresh: the driver's ghost values and wall rules with
// the damping switch left on and the velocities not damped.
TEST(BoundaryConditions, RefreshWithoutDampingIsTheDriverWithDampingOff)
{
    const auto layout = process_layouts().back();
    quor3d_test::StateOptions o = options(layout, {3, 3, 3}, {walls, periodic, wall_open});
    o.domain = {0, 1, 0, 1, 0, 120};  // reaches well into the damping layer
    quor3d_test::make_state(o);
    const auto refreshed = [](void (*routine)()) {
        for (const Field& field : all_fields()) fill(field);
        routine();
        std::vector<Array3> copies;
        for (const Field& field : all_fields()) copies.push_back(field.a->copy());
        return copies;
    };
    const std::vector<Array3> undamped = refreshed(boundary::boundary_conditions);
    sd::damping = true;
    const std::vector<Array3> damped = refreshed(boundary::boundary_conditions);
    const std::vector<Array3> refresh = refreshed(boundary::refresh_ghost_layers);
    EXPECT_TRUE(sd::damping);
    int same_as_undamped = 0, same_as_damped = 0, elements = 0;
    for (std::size_t s = 0; s < undamped.size(); ++s)
        for_each_element(undamped[s], [&](const Index& l) {
            const double r = refresh[s](l[0], l[1], l[2]);
            same_as_undamped += r == undamped[s](l[0], l[1], l[2]);
            same_as_damped += r == damped[s](l[0], l[1], l[2]);
            ++elements;
        });
    EXPECT_EQ(same_as_undamped, elements);
    EXPECT_LT(same_as_damped, elements);  // else the case would not tell the two apart
}

// The messages of one refresh, in the order a process posts them. Along an
// axis where the process is its own neighbour (alone along a periodic axis)
// it sends none: it copies its slabs to its own ghosts.
struct Expected {
    std::vector<Message> messages;
    static bool alone(int axis)
    {
        return sd::neighbour(axis, false) == sd::rank && sd::neighbour(axis, true) == sd::rank;
    }
    // Along one axis: the receives from the upper and the lower neighbour,
    // then the sends to the lower and the upper one, each one packed
    // message holding every array's slab.
    void axis(int axis, int down, int up, int tag = 0)
    {
        if (alone(axis)) return;
        const int lower = sd::neighbour(axis, false), upper = sd::neighbour(axis, true);
        messages.insert(messages.end(), {{false, down, upper, tag},
                                         {false, up, lower, tag + 1},
                                         {true, down, lower, tag},
                                         {true, up, upper, tag + 1}});
    }
    // With two cells along a staggered axis: position 0 up, into -2.
    void second_layer(int axis, int count)
    {
        if (alone(axis)) return;
        const int lower = sd::neighbour(axis, false), upper = sd::neighbour(axis, true);
        messages.insert(messages.end(), {{false, count, lower, 2}, {true, count, upper, 2}});
    }
};

void expect_messages(const char* name, void (*routine)(), const Expected& want)
{
    std::vector<Message> got;
    recorded = &got;
    routine();
    recorded = nullptr;
    ASSERT_EQ(got.size(), want.messages.size()) << name;
    for (std::size_t c = 0; c < got.size(); ++c) {
        const Message &g = got[c], &w = want.messages[c];
        EXPECT_TRUE(g.send == w.send && g.count == w.count && g.peer == w.peer && g.tag == w.tag)
            << name << " message " << c + 1 << ": " << (g.send ? "send " : "receive ") << g.count << " with "
            << g.peer << " tag " << g.tag << ", expected " << (w.send ? "send " : "receive ") << w.count << " with "
            << w.peer << " tag " << w.tag;
    }
}

TEST(HaloExchange, OnePackedMessagePerFaceAndDirection)
{
    // Block 4 x 5 x 6 on every process, periodic, so every face has a partner.
    const auto layout = process_layouts().back();
    quor3d_test::make_state(options(layout, {4, 5, 6}, {periodic, periodic, periodic}));
    const int x = 0, y = 1, z = 2;

    // Slab sizes per array (x range, y range, z range): bx covers x 0:4 in
    // the z slabs, by covers y 0:5 in the z and x slabs, so that their face
    // position 0 in those ghost layers is filled where no lower neighbour is.
    Expected bfield;
    bfield.axis(z, 5 * 5 * 2 + 4 * 6 * 2 + 4 * 5 * 2, 5 * 5 * 2 + 4 * 6 * 2 + 4 * 5 * 3);
    bfield.axis(x, 2 * 5 * 10 + 2 * 6 * 10 + 2 * 5 * 11, 3 * 5 * 10 + 2 * 6 * 10 + 2 * 5 * 11);
    bfield.axis(y, 9 * 2 * 10 + 8 * 2 * 10 + 8 * 2 * 11, 9 * 2 * 10 + 8 * 3 * 10 + 8 * 2 * 11);
    Expected cells;  // energy, rho
    cells.axis(z, 40, 40);
    cells.axis(x, 100, 100);
    cells.axis(y, 160, 160);
    Expected nodes;  // three velocity components, whole planes
    nodes.axis(z, 3 * 180, 3 * 270);
    nodes.axis(x, 3 * 220, 3 * 330);
    nodes.axis(y, 3 * 198, 3 * 297);
    Expected driver;  // bfield, energy, rho and velocity in one refresh
    driver.axis(z, 138 + 40 + 40 + 540, 158 + 40 + 40 + 810);
    driver.axis(x, 330 + 100 + 100 + 660, 380 + 100 + 100 + 990);
    driver.axis(y, 516 + 160 + 160 + 594, 596 + 160 + 160 + 891);

    expect_messages("bfield_mpi", haloswap::bfield_mpi, bfield);
    expect_messages("bfield_bcs", boundary::bfield_bcs, bfield);
    expect_messages("energy_mpi", haloswap::energy_mpi, cells);
    expect_messages("energy_bcs", boundary::energy_bcs, cells);
    expect_messages("density_mpi", haloswap::density_mpi, cells);
    expect_messages("density_bcs", boundary::density_bcs, cells);
    expect_messages("velocity_mpi", haloswap::velocity_mpi, nodes);
    expect_messages("velocity_bcs", boundary::velocity_bcs, nodes);
    expect_messages("remap_v_mpi", haloswap::remap_v_mpi, nodes);
    expect_messages("remap_v_bcs", boundary::remap_v_bcs, nodes);
    expect_messages("boundary_conditions", boundary::boundary_conditions, driver);
    expect_messages("refresh_ghost_layers", boundary::refresh_ghost_layers, driver);
}

TEST(HaloExchange, TwoCellsSendTheSecondLayerOnceItHasArrived)
{
    const auto layout = process_layouts().back();
    quor3d_test::make_state(options(layout, {2, 2, 2}, {periodic, periodic, periodic}));
    const int x = 0, y = 1, z = 2;
    Expected bfield;  // each component along its own axis only
    bfield.axis(z, 3 * 2 * 2 * 2 + 2 * 2 * 2, 3 * 2 * 2 * 2 + 2 * 2 * 2);
    bfield.second_layer(z, 2 * 2);
    bfield.axis(x, 2 * 2 * 6 + 2 * 3 * 6 + 2 * 2 * 7, 2 * 2 * 6 + 2 * 3 * 6 + 2 * 2 * 7);
    bfield.second_layer(x, 2 * 6);
    bfield.axis(y, 2 * 7 * 6 + 2 * 6 * 6 + 2 * 6 * 7, 2 * 7 * 6 + 2 * 6 * 6 + 2 * 6 * 7);
    bfield.second_layer(y, 6 * 6);
    Expected nodes;
    for (int axis : {z, x, y}) {
        nodes.axis(axis, 3 * 2 * 7 * 7, 3 * 2 * 7 * 7);
        nodes.second_layer(axis, 3 * 7 * 7);
    }
    expect_messages("bfield_mpi", haloswap::bfield_mpi, bfield);
    expect_messages("velocity_mpi", haloswap::velocity_mpi, nodes);
}

TEST(HaloExchange, NoMessageToAMissingNeighbour)
{
    // Every face open: a process sends only to the neighbours it has.
    const auto layout = process_layouts().back();
    quor3d_test::make_state(options(layout, {3, 3, 3}, {open, open, open}));
    std::vector<Message> got;
    recorded = &got;
    boundary::boundary_conditions();
    recorded = nullptr;
    int sends = 0, expected_sends = 0;
    for (const Message& m : got) {
        EXPECT_NE(m.peer, MPI_PROC_NULL);
        sends += m.send;
    }
    for (int axis = 0; axis < 3; ++axis)
        for (bool upper : {false, true}) expected_sends += sd::neighbour(axis, upper) != MPI_PROC_NULL;
    EXPECT_EQ(sends, expected_sends);
}

// The wall rules' own examples, on one process holding 4 x 5 x 6 cells.
class OneProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (quor3d_test::world_size() != 1) GTEST_SKIP() << "one-process case";
    }
    static void fill_distinct()
    {
        for (Array3* a : {&sd::bx, &sd::by, &sd::bz, &sd::energy, &sd::vx, &sd::vy, &sd::vz}) {
            double v = 1.0;
            for (std::size_t e = 0; e < a->size(); ++e) a->data()[e] = v++;
        }
    }
};

TEST_F(OneProcess, AllSixFacesWalls)
{
    quor3d_test::StateOptions o;
    o.cells = {4, 5, 6};
    o.faces = {bc_other, bc_other, bc_other, bc_other, bc_other, bc_other};
    quor3d_test::make_state(o);
    fill_distinct();
    boundary::boundary_conditions();

    EXPECT_EQ(sd::energy(-1, -1, -1), sd::energy(1, 1, 1));
    EXPECT_EQ(sd::energy(0, 3, 8), sd::energy(1, 3, 6));
    for (int k = -1; k <= 8; ++k)
        for (int j = -1; j <= 7; ++j)
            for (int i = -1; i <= 6; ++i)
                ASSERT_EQ(sd::energy(i, j, k), sd::energy(std::clamp(i, 1, 4), std::clamp(j, 1, 5), std::clamp(k, 1, 6)))
                    << i << " " << j << " " << k;
    EXPECT_EQ(sd::bx(6, 7, 8), sd::bx(4, 4, 5));
    EXPECT_EQ(sd::by(6, 7, 8), sd::by(3, 3, 5));
    EXPECT_EQ(sd::bz(6, 7, 8), sd::bz(3, 4, 4));
    EXPECT_EQ(sd::bx(-2, -1, -1), sd::bx(2, 2, 2));
    // The lower wall faces of bx and by, in the ghost layers of the other
    // axes, take the wall rules of those axes too.
    EXPECT_EQ(sd::bx(0, 3, -1), sd::bx(0, 3, 2));
    EXPECT_EQ(sd::bx(0, 7, 8), sd::bx(0, 4, 5));
    EXPECT_EQ(sd::by(-1, 0, 8), sd::by(2, 0, 5));
    for (Array3* v : {&sd::vx, &sd::vy, &sd::vz})
        for (int k = -2; k <= 8; ++k)
            for (int j = -2; j <= 7; ++j)
                for (int i = -2; i <= 6; ++i) {
                    const bool inside = i > 0 && i < 4 && j > 0 && j < 5 && k > 0 && k < 6;
                    if (!inside) ASSERT_EQ((*v)(i, j, k), 0.0) << v->name() << " " << i << " " << j << " " << k;
                    else ASSERT_NE((*v)(i, j, k), 0.0);
                }
}

TEST_F(OneProcess, OnlyTheUpperXFaceAWall)
{
    quor3d_test::StateOptions o;
    o.cells = {4, 5, 6};
    o.faces = {bc_open, bc_other, bc_periodic, bc_periodic, bc_periodic, bc_periodic};
    quor3d_test::make_state(o);
    fill_distinct();
    boundary::bfield_bcs();
    for (int k = -1; k <= 8; ++k)
        for (int j = 1; j <= 5; ++j) {
            EXPECT_EQ(sd::bx(5, j, k), sd::bx(4, j, k));
            EXPECT_EQ(sd::bx(6, j, k), sd::bx(4, j, k));
            EXPECT_EQ(sd::by(6, j, k), sd::by(3, j, k));
        }
}

TEST_F(OneProcess, NoWallNoNeighbourChangesNothing)
{
    quor3d_test::StateOptions o;
    o.cells = {4, 5, 6};
    o.faces = {bc_open, bc_open, bc_open, bc_open, bc_open, bc_open};
    quor3d_test::make_state(o);
    for (const Field& field : all_fields()) fill(field);
    std::vector<std::vector<double>> before;
    for (const Field& field : all_fields()) before.emplace_back(field.a->data(), field.a->data() + field.a->size());
    refresh_all();
    std::size_t f = 0;
    for (const Field& field : all_fields())
        EXPECT_EQ(std::vector<double>(field.a->data(), field.a->data() + field.a->size()), before[f++]) << field.a->name();
}

}  // namespace
