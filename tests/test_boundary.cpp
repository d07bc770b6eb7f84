// Ghost layers after the boundary routines, on every process layout: fields
// hold a function of the global index, and every element, ghosts included,
// must equal what one process holding the whole domain would hold there:
// the periodic image, the wall rule applied to the global function, or, past
// an open face, whatever was there before.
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

// Every paired send-receive of the process, through the MPI profiling
// interface: the message sizes and partners are part of the contract.
namespace {
struct Message {
    int count, dest, source;
};
std::vector<Message>* recorded = nullptr;
}  // namespace

extern "C" int MPI_Sendrecv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, int dest, int sendtag,
                            void* recvbuf, int recvcount, MPI_Datatype recvtype, int source, int recvtag, MPI_Comm comm,
                            MPI_Status* status)
{
    if (recorded != nullptr) {
        recorded->push_back({sendcount, dest, source});
        EXPECT_EQ(recvcount, sendcount);
        EXPECT_EQ(sendtag, 0);
        EXPECT_EQ(recvtag, 0);
    }
    return PMPI_Sendrecv(sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype, source, recvtag,
                         comm, status);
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
                Index g{};
                bool ghost = false, face0 = false;
                for (int d = 0; d < 3; ++d) {
                    g[d] = sd::cells(d) * coordinate(d) + l[d];
                    ghost = ghost || is_ghost(a, d, l[d]);
                    face0 = face0 || (staggered(a, d) && l[d] == 0);
                }
                a(i, j, k) = ghost ? ghost_value(field, g) : owned_value(field, g, face0);
            }
}

struct Mapped {
    int g;
    bool stale = false;  // past an open face: nothing fills it
    bool zero = false;   // on or past a wall, for the velocities
    bool face0 = false;  // a block's position 0 as it stood before this axis was exchanged
};

// Where one process holding the whole domain takes the value of global
// position g (local index l) along axis d from.
Mapped map_axis(Kind kind, Rule rule, bool stag, int d, int g, int l)
{
    const int n = global_cells(d);
    // With two cells along a staggered axis the second lower ghost layer is
    // the lower block's position 0, shipped before that block received it.
    // A wall's velocities are zeroed before they are shipped.
    if (stag && sd::cells(d) == 2 && l == -2 && (kind == Kind::periodic || coordinate(d) > 0)) {
        const int m = (g % n + n) % n;
        return {m, false, kind == Kind::wall && rule == Rule::velocity && m == 0, true};
    }
    const int first = stag && kind != Kind::periodic ? 0 : 1;
    if (g >= first && g <= n) {
        if (kind == Kind::wall && rule == Rule::velocity && (g == 0 || g == n)) return {g, false, true};
        return {g, false, false, stag && g == 0};
    }
    switch (kind) {
    case Kind::periodic: return {((g - 1) % n + n) % n + 1};
    case Kind::open: return {g, true};
    case Kind::wall: break;
    }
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

double expected(const Field& field, const std::array<Kind, 3>& kinds, const Index& l, const Index& g)
{
    const Array3& a = *field.a;
    Index m{};
    std::array<bool, 3> face0{};
    bool stale = false, zero = false;
    for (int d = 0; d < 3; ++d) {
        const Mapped r = map_axis(kinds[d], field.rule, staggered(a, d), d, g[d], l[d]);
        m[d] = r.g;
        face0[d] = r.face0;
        stale = stale || r.stale;
        zero = zero || r.zero;
    }
    // Slabs of the cell- and face-centred fields cover, across their axis,
    // only the interior of the axes exchanged later: a ghost past an open
    // face keeps its value along every axis exchanged before that face's.
    if (field.rule != Rule::velocity) {
        int last_stale = -1;
        for (int d = 0; d < 3; ++d)
            if (map_axis(kinds[d], field.rule, staggered(a, d), d, g[d], l[d]).stale)
                last_stale = std::max(last_stale, order_of(d));
        for (int d = 0; d < 3; ++d)
            if (order_of(d) < last_stale) {
                m[d] = g[d];
                face0[d] = false;
            }
    }
    // A block's position 0 on a field component's own axis, where it lies in
    // the ghost layers of an earlier-exchanged axis (z for bx; x or z for
    // by), is filled only by the exchange along the component's own axis:
    // before it, or without a lower neighbour, it holds what it held.
    if (field.a == &sd::bx && face0[0] && is_ghost(a, 2, l[2])) return ghost_value(field, {m[0], m[1], g[2]});
    if (field.a == &sd::by && face0[1] && (is_ghost(a, 0, l[0]) || is_ghost(a, 2, l[2])))
        return ghost_value(field, {g[0], m[1], g[2]});
    if (zero) return 0.0;
    return stale ? ghost_value(field, m) : owned_value(field, m, face0[0] || face0[1] || face0[2]);
}

// Compares every element of every field; returns the number of mismatches.
int check_all(const std::array<Kind, 3>& kinds, const std::string& where)
{
    int wrong = 0;
    for (const Field& field : all_fields()) {
        const Array3& a = *field.a;
        for (int k = a.lower(2); k <= a.upper(2); ++k)
            for (int j = a.lower(1); j <= a.upper(1); ++j)
                for (int i = a.lower(0); i <= a.upper(0); ++i) {
                    const Index l{i, j, k};
                    Index g{};
                    for (int d = 0; d < 3; ++d) g[d] = sd::cells(d) * coordinate(d) + l[d];
                    const double want = expected(field, kinds, l, g);
                    if (a(i, j, k) == want) continue;
                    if (++wrong <= 5)
                        ADD_FAILURE() << where << ", rank " << sd::rank << ": " << a.name() << "(" << i << ", " << j
                                      << ", " << k << ") global (" << g[0] << ", " << g[1] << ", " << g[2]
                                      << ") holds " << a(i, j, k) << ", expected " << want;
                }
    }
    return wrong;
}

int face_kind(Kind k) { return k == Kind::periodic ? bc_periodic : k == Kind::wall ? bc_other : bc_open; }

struct FaceConfig {
    const char* name;
    std::array<Kind, 3> kinds;  // x, y, z; both faces of an axis alike
};

TEST(BoundaryConditions, GhostsMatchOneProcessOnEveryLayoutAndFaceMix)
{
    const FaceConfig configs[] = {
        {"all periodic", {Kind::periodic, Kind::periodic, Kind::periodic}},
        {"all walls", {Kind::wall, Kind::wall, Kind::wall}},
        {"x periodic, y and z walls", {Kind::periodic, Kind::wall, Kind::wall}},
        {"x wall, y periodic, z open", {Kind::wall, Kind::periodic, Kind::open}},
        {"x open, y wall, z periodic", {Kind::open, Kind::wall, Kind::periodic}},
        {"all open", {Kind::open, Kind::open, Kind::open}},
    };
    const std::array<int, 3> blocks[] = {{2, 2, 2}, {3, 4, 5}};
    for (const auto& layout : process_layouts())
        for (const auto& block : blocks)
            for (const auto& config : configs) {
                quor3d_test::StateOptions o;
                for (int d = 0; d < 3; ++d) {
                    o.cells[d] = block[d] * layout.procs[d];
                    o.faces[2 * d] = o.faces[2 * d + 1] = face_kind(config.kinds[d]);
                }
                o.procs = layout.procs;
                quor3d_test::make_state(o);
                for (const Field& field : all_fields()) fill(field);
                boundary::boundary_conditions();
                boundary::remap_v_bcs();
                const std::string where = describe(layout) + ", block " + std::to_string(block[0]) + "x" +
                                          std::to_string(block[1]) + "x" + std::to_string(block[2]) + ", " +
                                          config.name;
                int wrong = check_all(config.kinds, where);
                int total = 0;
                MPI_Allreduce(&wrong, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
                EXPECT_EQ(total, 0) << where;
            }
}

TEST(BoundaryConditions, EachFamilyRoutineMatchesTheDriver)
{
    // The per-family routines the physics calls between full refreshes.
    quor3d_test::StateOptions o;
    const auto layout = process_layouts().back();
    for (int d = 0; d < 3; ++d) o.cells[d] = 3 * layout.procs[d];
    o.procs = layout.procs;
    o.faces = {bc_other, bc_other, bc_periodic, bc_periodic, bc_other, bc_other};
    quor3d_test::make_state(o);
    for (const Field& field : all_fields()) fill(field);
    boundary::bfield_bcs();
    boundary::energy_bcs();
    boundary::density_bcs();
    boundary::velocity_bcs();
    boundary::remap_v_bcs();
    int wrong = check_all({Kind::wall, Kind::periodic, Kind::wall}, describe(layout));
    int total = 0;
    MPI_Allreduce(&wrong, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_EQ(total, 0);
}

TEST(HaloExchange, MessageSizesAndPartnersInOrder)
{
    // Block 4 x 5 x 6 on every process, periodic, so every call has partners.
    quor3d_test::StateOptions o;
    const auto layout = process_layouts().back();
    const std::array<int, 3> n{4, 5, 6};
    for (int d = 0; d < 3; ++d) o.cells[d] = n[d] * layout.procs[d];
    o.procs = layout.procs;
    quor3d_test::make_state(o);

    struct Call {
        int count, dest, source;
    };
    const int F = sd::front, B = sd::back, L = sd::left, R = sd::right, D = sd::down, U = sd::up;
    const std::vector<Call> bfield{{40, F, B},   {40, B, F},   {40, F, B},   {40, B, F},   {40, F, B},   {60, B, F},
                                   {100, L, R},  {150, R, L},  {100, L, R},  {100, R, L},  {110, L, R},  {110, R, L},
                                   {180, U, D},  {180, D, U},  {240, U, D},  {160, D, U},  {176, U, D},  {176, D, U}};
    const std::vector<Call> energy{{40, F, B}, {40, B, F}, {100, L, R}, {100, R, L}, {160, U, D}, {160, D, U}};
    std::vector<Call> velocity;
    for (int c = 0; c < 3; ++c) velocity.insert(velocity.end(), {{180, F, B}, {270, B, F}});
    for (int c = 0; c < 3; ++c) velocity.insert(velocity.end(), {{220, L, R}, {330, R, L}});
    for (int c = 0; c < 3; ++c) velocity.insert(velocity.end(), {{297, U, D}, {198, D, U}});

    const struct {
        const char* name;
        void (*routine)();
        const std::vector<Call>& calls;
    } routines[] = {{"bfield_mpi", haloswap::bfield_mpi, bfield},       {"energy_mpi", haloswap::energy_mpi, energy},
                    {"density_mpi", haloswap::density_mpi, energy},     {"velocity_mpi", haloswap::velocity_mpi, velocity},
                    {"remap_v_mpi", haloswap::remap_v_mpi, velocity}};
    for (const auto& r : routines) {
        std::vector<Message> messages;
        recorded = &messages;
        r.routine();
        recorded = nullptr;
        ASSERT_EQ(messages.size(), r.calls.size()) << r.name;
        for (std::size_t c = 0; c < messages.size(); ++c) {
            EXPECT_EQ(messages[c].count, r.calls[c].count) << r.name << " call " << c + 1;
            EXPECT_EQ(messages[c].dest, r.calls[c].dest) << r.name << " call " << c + 1;
            EXPECT_EQ(messages[c].source, r.calls[c].source) << r.name << " call " << c + 1;
        }
    }
}

// The wall rules' own examples, on one process holding 4 x 5 x 6 cells.
class OneProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        int size = 0;
        MPI_Comm_size(MPI_COMM_WORLD, &size);
        if (size != 1) GTEST_SKIP() << "one-process case";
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
    boundary::boundary_conditions();
    boundary::remap_v_bcs();
    std::size_t f = 0;
    for (const Field& field : all_fields())
        EXPECT_EQ(std::vector<double>(field.a->data(), field.a->data() + field.a->size()), before[f++]) << field.a->name();
}

}  // namespace
