#include "continuation.hpp"

#include <mpi.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <type_traits>
#include <vector>

#include "constants.hpp"
#include "diagnostics.hpp"
#include "edge_settings.hpp"
#include "observables.hpp"
#include "run_files.hpp"
#include "settings_table.hpp"
#include "setup.hpp"
#include "shared_data.hpp"
#include "snapshot.hpp"
#include "strings.hpp"
#include "view.hpp"

namespace continuation {
namespace {

// C1 companions kept no field beyond the faces that are not open.
constexpr char magic[8] = {'q', 'u', 'o', 'r', '3', 'd', 'C', '2'};
constexpr int sum_count = 7;  // the observables' sums

int block_count() { return sd::nprocx * sd::nprocy * sd::nprocz; }

// This process's place in the process grid, x fastest.
int block_index()
{
    return sd::coordinates[2] + sd::nprocx * (sd::coordinates[1] + sd::nprocy * sd::coordinates[0]);
}

std::int64_t cell_array_size()
{
    return static_cast<std::int64_t>(sd::nx_global + 4) * (sd::ny_global + 4) * (sd::nz_global + 4);
}

std::int64_t interior_size() { return static_cast<std::int64_t>(sd::nx_global) * sd::ny_global * sd::nz_global; }

std::int64_t data_offset(int blocks) { return static_cast<std::int64_t>(sizeof(Header)) + 16 * blocks; }

// Where the observables' sums start, after the energy and p_visc.
std::int64_t sums_offset(int blocks) { return data_offset(blocks) + 16 * cell_array_size(); }

// Where the layers beyond the open faces start.
std::int64_t beyond_offset(int blocks, bool observables)
{
    return sums_offset(blocks) + 8 * (observables ? sum_count * interior_size() : 0);
}

MPI_Datatype subarray(const int sizes[3], const int subsizes[3], const int starts[3])
{
    MPI_Datatype type;
    MPI_Type_create_subarray(3, sizes, subsizes, starts, MPI_ORDER_FORTRAN, sd::mpireal, &type);
    MPI_Type_commit(&type);
    return type;
}

// Cells lower..upper (local indices, -1..n+2 at most) of this process's
// block as a file type of the global cell array over -1..n+2.
MPI_Datatype cell_type(const int lower[3], const int upper[3])
{
    const int sizes[3] = {sd::nx_global + 4, sd::ny_global + 4, sd::nz_global + 4};
    const int n[3] = {sd::nx, sd::ny, sd::nz};
    const int c[3] = {sd::coordinates[2], sd::coordinates[1], sd::coordinates[0]};
    int subsizes[3], starts[3];
    for (int d = 0; d < 3; ++d) {
        subsizes[d] = upper[d] - lower[d] + 1;
        starts[d] = n[d] * c[d] + lower[d] + 1;
    }
    return subarray(sizes, subsizes, starts);
}

// The cells of the global array this process alone writes: its interior,
// and the ghost layers beyond the faces of the domain it lies on. A ghost
// cell across a face with a neighbour holds what the neighbour holds in its
// own cell, which the neighbour writes.
void written_cells(int lower[3], int upper[3])
{
    const int n[3] = {sd::nx, sd::ny, sd::nz};
    const int c[3] = {sd::coordinates[2], sd::coordinates[1], sd::coordinates[0]};
    const int p[3] = {sd::nprocx, sd::nprocy, sd::nprocz};
    for (int d = 0; d < 3; ++d) {
        lower[d] = c[d] == 0 ? -1 : 1;
        upper[d] = c[d] == p[d] - 1 ? n[d] + 2 : n[d];
    }
}

std::vector<double> copy_cells(const quor3d::Array3& a, const int lower[3], const int upper[3])
{
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(upper[0] - lower[0] + 1) * (upper[1] - lower[1] + 1) *
                (upper[2] - lower[2] + 1));
    for (int k = lower[2]; k <= upper[2]; ++k)
        for (int j = lower[1]; j <= upper[1]; ++j)
            for (int i = lower[0]; i <= upper[0]; ++i) out.push_back(a(i, j, k));
    return out;
}

// The layers beyond the open faces of the domain hold the far field that
// the steps have left there, which the snapshot does not keep (the energy
// and p_visc are kept whole). The layers of one array beyond one face form
// a global array of their own: the layers along the face normal, across it
// the array's whole extent, ghost layers included.
struct Beyond {
    quor3d::Array3* array;
    const char* label;
};
constexpr int beyond_count = 10;
std::array<Beyond, beyond_count> beyond_arrays()
{
    // The half-step velocities too: no rule refills them beyond an open
    // face, and the next step's velocity change on the face reads them in
    // the ghost rows of the faces next to it.
    return {{{&sd::rho, "rho"},
             {&sd::vx, "vx"},
             {&sd::vy, "vy"},
             {&sd::vz, "vz"},
             {&sd::vx1, "vx1"},
             {&sd::vy1, "vy1"},
             {&sd::vz1, "vz1"},
             {&sd::bx, "bx"},
             {&sd::by, "by"},
             {&sd::bz, "bz"}}};
}

// Beyond the other faces the field's ghost layers hold what the remap
// made of the fluxes there (the images' across a periodic axis, the
// mirrored ones at a wall) by the ghost faces' own areas. The ghost cells'
// widths come out of the node positions rounded, unlike those of the cells
// across the face (always on a stretched periodic axis, on a uniform one
// unless 1/n is exact), so the continuation's boundary pass, which
// exchanges and mirrors the field itself, would not make them again.
constexpr int field_bit = 6;

// Bit 2 axis + upper of every open face of the domain, bit field_bit +
// 2 axis + upper of every other one.
std::int32_t open_faces()
{
    std::int32_t faces = 0;
    for (int axis = 0; axis < 3; ++axis)
        for (int upper = 0; upper < 2; ++upper) {
            const bool open = sd::face_kind(axis, upper == 1) == constants::bc_open;
            faces |= 1 << ((open ? 0 : field_bit) + 2 * axis + upper);
        }
    return faces;
}

// The arrays whose layers beyond the face of `bit` the companion keeps.
std::vector<Beyond> face_arrays(int bit)
{
    const auto all = beyond_arrays();
    if (bit < field_bit) return {all.begin(), all.end()};
    return {all.end() - 3, all.end()};  // bx, by, bz
}

constexpr std::int32_t open_bits = (1 << field_bit) - 1;

// The layers of `a` beyond face (axis, upper) in the file, and this
// process's part of them: everything across the face when `whole`, else
// only what it alone writes (as written_cells).
struct Slab {
    bool here;  // this process lies on the face
    int sizes[3], starts[3], subsizes[3];
    int lower[3], upper[3];  // local indices
};

Slab slab(const quor3d::Array3& a, int axis, bool upper, bool whole)
{
    const int n[3] = {sd::nx, sd::ny, sd::nz};
    const int global[3] = {sd::nx_global, sd::ny_global, sd::nz_global};
    const int c[3] = {sd::coordinates[2], sd::coordinates[1], sd::coordinates[0]};
    const int p[3] = {sd::nprocx, sd::nprocy, sd::nprocz};
    Slab s{};
    s.here = c[axis] == (upper ? p[axis] - 1 : 0);
    for (int e = 0; e < 3; ++e) {
        const int lo = a.lower(e), beyond = a.upper(e) - n[e];
        if (e == axis) {
            s.lower[e] = upper ? n[e] + 1 : lo;
            s.upper[e] = upper ? a.upper(e) : 0;
            s.sizes[e] = s.upper[e] - s.lower[e] + 1;
            s.starts[e] = 0;
        } else {
            s.lower[e] = whole || c[e] == 0 ? lo : 1;
            s.upper[e] = whole || c[e] == p[e] - 1 ? a.upper(e) : n[e];
            s.sizes[e] = global[e] + beyond - lo + 1;
            s.starts[e] = n[e] * c[e] + s.lower[e] - lo;
        }
        s.subsizes[e] = s.upper[e] - s.lower[e] + 1;
    }
    return s;
}

std::int64_t slab_bytes(const Slab& s) { return 8LL * s.sizes[0] * s.sizes[1] * s.sizes[2]; }

// Calls f(array, slab, the face's bit, its offset from the first layer) for
// every array beyond every face in `faces`, in the file's order: the open
// faces first.
template <class F>
std::int64_t each_slab(std::int32_t faces, bool whole, F&& f)
{
    std::int64_t at = 0;
    for (const int first : {0, field_bit})
        for (int axis = 0; axis < 3; ++axis)
            for (int upper = 0; upper < 2; ++upper) {
                const int bit = first + 2 * axis + upper;
                if ((faces & (1 << bit)) == 0) continue;
                for (const Beyond& b : face_arrays(bit)) {
                    const Slab s = slab(*b.array, axis, upper == 1, whole);
                    f(b, s, bit, at);
                    at += slab_bytes(s);
                }
            }
    return at;
}

std::int64_t beyond_bytes(std::int32_t faces)
{
    return each_slab(faces, false, [](const Beyond&, const Slab&, int, std::int64_t) {});
}

std::int64_t file_bytes(int blocks, bool observables, std::int32_t faces)
{
    return beyond_offset(blocks, observables) + beyond_bytes(faces);
}

// After the contents: the settings' fingerprint and the checksum of every
// byte before the checksum (snapshot::file_checksum).
constexpr std::int64_t trailer_bytes = 16;

// The deck settings as the run holds them, every key but those a
// continuation may change without changing the run before its restart
// time: whatever the state and the schedules in a companion grew from.
std::uint64_t settings_fingerprint()
{
    static constexpr std::string_view free_keys[] = {"restart", "restart_snapshot", "t_end",  "nsteps",
                                                     "nprocx",  "nprocy",           "nprocz", "data_dir"};
    std::string text;
    const auto append = [&text](const void* bytes, std::size_t size) {
        text.append(static_cast<const char*>(bytes), size);
    };
    for (const auto table : {settings_table::control_table(), edge_settings::boundary_table()})
        for (const settings_table::Key& key : table) {
            if (std::find(std::begin(free_keys), std::end(free_keys), key.name) != std::end(free_keys)) continue;
            text.append(key.name).push_back('=');
            std::visit(
                [&](auto target) {
                    using T = decltype(target);
                    if constexpr (std::is_same_v<T, settings_table::BoundaryKind>)
                        append(target.target, sizeof *target.target);
                    else if constexpr (std::is_same_v<T, std::string*>)
                        text.append(*target);
                    else
                        append(target, sizeof *target);
                },
                key.target);
            text.push_back(';');
        }
    text.resize((text.size() + 7) / 8 * 8, '\0');
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < text.size() / 8; ++k) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + 8 * k, 8);
        sum += snapshot::mix(k ^ snapshot::mix(word));
    }
    return snapshot::mix(sum + text.size());
}

// Appends the trailer to the whole partial companion of `body` bytes. The
// same answer everywhere. Collective.
bool append_trailer(const std::string& partial, std::int64_t body)
{
    const std::uint64_t settings = settings_fingerprint();
    bool read = false;
    const std::uint64_t checksum = snapshot::file_checksum(
        partial, body + 8, {{static_cast<std::uint64_t>(body / 8), settings}}, read);
    int ok = read ? 1 : 0;
    if (sd::rank == 0 && ok) {
        const std::uint64_t trailer[2] = {settings, checksum};
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CLOEXEC);
        ok = fd >= 0 && ::pwrite(fd, trailer, sizeof trailer, body) == static_cast<ssize_t>(sizeof trailer) &&
             ::fsync(fd) == 0;
        if (fd >= 0 && ::close(fd) != 0) ok = 0;
    }
    sd::errcode = MPI_Bcast(&ok, 1, MPI_INT, 0, sd::comm);
    return ok != 0;
}

// Writes this process's part of the layers beyond the open faces, from
// byte `offset` on.
void write_beyond(MPI_File file, std::int64_t offset, int& ok)
{
    each_slab(open_faces(), false, [&](const Beyond& b, const Slab& s, int, std::int64_t at) {
        MPI_Datatype type = s.here ? subarray(s.sizes, s.subsizes, s.starts) : sd::mpireal;
        sd::errcode = MPI_File_set_view(file, offset + at, sd::mpireal, type, "native", MPI_INFO_NULL);
        if (sd::errcode != MPI_SUCCESS) ok = 0;
        if (s.here) {
            const std::vector<double> cells = copy_cells(*b.array, s.lower, s.upper);
            snapshot::write_own_block(file, cells.data(), static_cast<int>(cells.size()), ok);
            MPI_Type_free(&type);
        }
    });
}

// This process's layers beyond the open faces, read from byte `offset` on:
// the values of each array, in the order of each_slab. False where a read
// failed.
bool read_beyond(MPI_File file, std::int64_t offset, std::vector<std::vector<double>>& values)
{
    bool ok = true;
    each_slab(open_faces(), true, [&](const Beyond&, const Slab& s, int, std::int64_t at) {
        MPI_Datatype type = s.here ? subarray(s.sizes, s.subsizes, s.starts) : sd::mpireal;
        sd::errcode = MPI_File_set_view(file, offset + at, sd::mpireal, type, "native", MPI_INFO_NULL);
        if (sd::errcode != MPI_SUCCESS) ok = false;
        std::vector<double>& v = values.emplace_back();
        const int count = s.here ? s.subsizes[0] * s.subsizes[1] * s.subsizes[2] : 0;
        v.resize(static_cast<std::size_t>(count));
        sd::errcode = MPI_File_read_all(file, v.data(), count, sd::mpireal, &sd::status);
        if (!snapshot::transferred(sd::errcode, sd::status, sd::mpireal, count)) ok = false;
        if (s.here) MPI_Type_free(&type);
    });
    return ok;
}

// The first array whose layers beyond the faces hold a value no state
// can have (a density at or below zero, a value that is not a finite
// number), over every process; nullptr when there is none.
const char* unusable_beyond(const std::vector<std::vector<double>>& values)
{
    const auto all = beyond_arrays();
    int first = beyond_count;  // the first such array's place in beyond_arrays
    std::size_t at = 0;
    each_slab(open_faces(), true, [&](const Beyond& b, const Slab&, int, std::int64_t) {
        const int index = static_cast<int>(
            std::find_if(all.begin(), all.end(), [&](const Beyond& a) { return a.array == b.array; }) - all.begin());
        const bool density = b.array == &sd::rho;
        for (double v : values[at])
            if (!std::isfinite(v) || (density && v <= 0.0)) first = std::min(first, index);
        ++at;
    });
    int everywhere = beyond_count;
    sd::errcode = MPI_Allreduce(&first, &everywhere, 1, MPI_INT, MPI_MIN, sd::comm);
    return everywhere < beyond_count ? beyond_arrays()[static_cast<std::size_t>(everywhere)].label : nullptr;
}

// Puts the values read_beyond read beyond the faces of `faces` into the
// arrays.
void restore_beyond(const std::vector<std::vector<double>>& values, std::int32_t faces)
{
    std::size_t at = 0;
    each_slab(open_faces(), true, [&](const Beyond& b, const Slab& s, int bit, std::int64_t) {
        if (!s.here || (faces & (1 << bit)) == 0) {
            ++at;
            return;
        }
        const std::vector<double>& v = values[at++];
        std::size_t n = 0;
        for (int k = s.lower[2]; k <= s.upper[2]; ++k)
            for (int j = s.lower[1]; j <= s.upper[1]; ++j)
                for (int i = s.lower[0]; i <= s.upper[0]; ++i) (*b.array)(i, j, k) = v[n++];
    });
}

// Without the companion's layers beyond the open faces, their outermost
// layer (the far field the open faces draw incoming waves from) holds what
// the restart continued outward from the snapshot: on a lower face its
// ghost cells, which the characteristic rules wrote, at times with a
// pressure at the floor, and everywhere the field at the face. A run's far
// field holds neither: it starts without field (a fresh atmosphere has
// none, the tube is added inside the domain), no step writes there, and a
// weak field or a vanishing pressure on the far side makes the rules
// amplify the difference without bound (within a few steps a time step
// that is not a number). So the far field gets no field, and beside the
// side faces, where the atmosphere is level, the density and energy of the
// cells at the face; below and above the domain the continued values stay,
// as the stratification there differs from the cells at the face.
void rebuild_far_field()
{
    const int n[3] = {sd::nx, sd::ny, sd::nz};
    const int c[3] = {sd::coordinates[2], sd::coordinates[1], sd::coordinates[0]};
    const int p[3] = {sd::nprocx, sd::nprocy, sd::nprocz};
    for (int axis = 0; axis < 3; ++axis)
        for (const bool upper : {false, true}) {
            if (sd::face_kind(axis, upper) != constants::bc_open || c[axis] != (upper ? p[axis] - 1 : 0)) continue;
            // The outermost layer of `a` beyond the face, and the offset
            // along the normal from it to the cells at the face.
            auto far_layer = [&](const quor3d::Array3& a, int& offset) {
                quor3d::Range3 r = quor3d::whole(a);
                int* bounds[3][2] = {{&r.i0, &r.i1}, {&r.j0, &r.j1}, {&r.k0, &r.k1}};
                const int layer = upper ? a.upper(axis) : a.lower(axis);
                *bounds[axis][0] = *bounds[axis][1] = layer;
                offset = (upper ? n[axis] : 1) - layer;
                return r;
            };
            for (quor3d::Array3* a : {&sd::rho, &sd::energy}) {
                if (axis == 2) continue;
                int offset = 0;
                const quor3d::Range3 far = far_layer(*a, offset);
                const int di = axis == 0 ? offset : 0, dj = axis == 1 ? offset : 0;
                const quor3d::View3<double> v = quor3d::view(*a);
                quor3d::for_block(far, [=](int i, int j, int k) { v(i, j, k) = v(i + di, j + dj, k); });
            }
            for (quor3d::Array3* b : {&sd::bx, &sd::by, &sd::bz}) {
                int offset = 0;
                const quor3d::View3<double> v = quor3d::view(*b);
                quor3d::for_block(far_layer(*b, offset), [=](int i, int j, int k) { v(i, j, k) = 0.0; });
            }
        }
}

// What resume read for resume_observables.
struct Kept {
    bool sums = false;
    Header header{};
    std::vector<double> values;  // the seven sums of this process's cells, one after the other
    std::vector<std::vector<double>> layers;  // as read_beyond read them
};
Kept kept;

// The first value of `values` (this process's block -1..n+2 of the global
// cell array `label` of the companion) that fails `usable`, over every
// process, refused naming the file, the array and the cell.
template <class Usable>
void refuse_unusable(const std::string& name, const char* label, const std::vector<double>& values, Usable usable)
{
    const int n[3] = {sd::nx + 4, sd::ny + 4, sd::nz + 4};
    const int c[3] = {sd::coordinates[2], sd::coordinates[1], sd::coordinates[0]};
    const int local[3] = {sd::nx, sd::ny, sd::nz};
    const long long sx = sd::nx_global + 4, sy = sd::ny_global + 4;
    setup::Unusable mine;
    for (std::size_t at = 0; at < values.size(); ++at) {
        if (usable(values[at])) continue;
        const int i = static_cast<int>(at % n[0]), j = static_cast<int>(at / n[0] % n[1]),
                  k = static_cast<int>(at / n[0] / n[1]);
        const long long g[3] = {static_cast<long long>(local[0]) * c[0] + i, static_cast<long long>(local[1]) * c[1] + j,
                                static_cast<long long>(local[2]) * c[2] + k};
        const long long index = g[0] + sx * (g[1] + sy * g[2]);
        if (mine.index < 0 || index < mine.index) {
            mine.index = index;
            mine.value = values[at];
        }
    }
    const setup::Unusable first = setup::first_unusable(mine);
    if (first.index < 0) return;
    const long long i = first.index % sx - 1, j = first.index / sx % sy - 1, k = first.index / sx / sy - 1;
    run_files::stop_start_up(strings::free_format("Cannot restart:", name, "holds", std::string(label) + " =",
                                                      first.value, "at cell (" + std::to_string(i) + ",",
                                                      std::to_string(j) + ",", std::to_string(k) + "),",
                                                      "the first value of that block no state can have"));
}

}  // namespace

std::string companion_name(int number)
{
    return sd::data_dir + "/" + strings::four_digits(number) + ".resume";
}

bool write_companion(int number, std::uint64_t fingerprint, std::int64_t step)
{
    const std::string name = companion_name(number);
    const int blocks = block_count();
    const bool with_sums = sd::obs;

    // The totals of every block, gathered in the order of the process grid.
    const double mine[3] = {static_cast<double>(block_index()), sd::total_visc_heating, sd::total_ohmic_heating};
    std::vector<double> gathered(sd::rank == 0 ? 3 * static_cast<std::size_t>(sd::nproc) : 0);
    sd::errcode = MPI_Gather(mine, 3, sd::mpireal, gathered.data(), 3, sd::mpireal, 0, sd::comm);

    int ok = 1;
    MPI_File file;
    if (!snapshot::open_new_file(name, file, ok)) return false;
    if (sd::rank == 0) {
        Header h{};
        std::memcpy(h.magic, magic, sizeof magic);
        h.cells[0] = sd::nx_global;
        h.cells[1] = sd::ny_global;
        h.cells[2] = sd::nz_global;
        h.processes[0] = sd::nprocx;
        h.processes[1] = sd::nprocy;
        h.processes[2] = sd::nprocz;
        h.time = sd::time;
        h.fingerprint = fingerprint;
        h.step = step;
        h.next_snapshot_time = diagnostics::output_state.t1;
        h.next_snapshot = diagnostics::output_state.output_file;
        h.observables = with_sums ? 1 : 0;
        h.obs_number = observables::schedule.number;
        h.obs_next_time = observables::schedule.next_time;
        h.obs_previous_time = observables::schedule.previous_time;
        h.open_faces = open_faces();
        std::vector<double> totals(2 * static_cast<std::size_t>(blocks), 0.0);
        for (int p = 0; p < sd::nproc; ++p) {
            const std::size_t b = static_cast<std::size_t>(gathered[3 * p]);
            totals[2 * b] = gathered[3 * p + 1];
            totals[2 * b + 1] = gathered[3 * p + 2];
        }
        std::vector<unsigned char> bytes(static_cast<std::size_t>(data_offset(blocks)));
        std::memcpy(bytes.data(), &h, sizeof h);
        std::memcpy(bytes.data() + sizeof h, totals.data(), 8 * totals.size());
        snapshot::write_header(file, bytes, ok);
    }

    int lower[3], upper[3];
    written_cells(lower, upper);
    MPI_Datatype type = cell_type(lower, upper);
    sd::errcode = MPI_File_set_view(file, data_offset(blocks), sd::mpireal, type, "native", MPI_INFO_NULL);
    if (sd::errcode != MPI_SUCCESS) ok = 0;
    for (const quor3d::Array3* a : {&sd::energy, &sd::p_visc}) {
        const std::vector<double> cells = copy_cells(*a, lower, upper);
        snapshot::write_own_block(file, cells.data(), static_cast<int>(cells.size()), ok);
    }
    if (with_sums) {
        sd::errcode = MPI_File_set_view(file, sums_offset(blocks), sd::mpireal, sd::obstype,
                                        "native", MPI_INFO_NULL);
        if (sd::errcode != MPI_SUCCESS) ok = 0;
        for (quor3d::Array3* a : observables::sums())
            snapshot::write_own_block(file, a->data(), sd::nx * sd::ny * sd::nz, ok);
    }
    write_beyond(file, beyond_offset(blocks, with_sums), ok);
    bool complete = snapshot::finish_new_file(name, file, ok);
    MPI_Type_free(&type);
    if (complete && !append_trailer(snapshot::partial_name(name), file_bytes(blocks, with_sums, open_faces()))) {
        snapshot::discard_partial(name);
        complete = false;
    }
    return complete;
}

void resume(std::uint64_t fingerprint)
{
    sd::exact_continuation = false;
    sd::first_step = 0;
    kept = Kept{};
    const std::string snapshot = snapshot::snapshot_name(sd::restart_snapshot).value();
    const std::string name = companion_name(sd::restart_snapshot);

    // Process 0 reads the header and the totals. A companion matches when
    // it is whole (its length and checksum), was written with this deck's
    // settings, and with this snapshot: the same grid, time and blocks.
    enum Verdict : int { other_snapshot, damaged, other_settings, matches };
    Header h{};
    int verdict = other_snapshot;
    std::int64_t size = 0;
    std::vector<double> totals;
    std::ifstream in;
    if (sd::rank == 0) {
        namespace fs = std::filesystem;
        std::error_code ec;
        size = fs::is_regular_file(name, ec) ? static_cast<std::int64_t>(fs::file_size(name, ec)) : 0;
        in.open(name, std::ios::binary);
        if (!ec && size >= static_cast<std::int64_t>(sizeof h) && in.read(reinterpret_cast<char*>(&h), sizeof h)) {
            const long long blocks = static_cast<long long>(h.processes[0]) * h.processes[1] * h.processes[2];
            const bool grid = std::memcmp(h.magic, magic, sizeof magic) == 0 && h.cells[0] == sd::nx_global &&
                              h.cells[1] == sd::ny_global && h.cells[2] == sd::nz_global && h.processes[0] > 0 &&
                              h.processes[1] > 0 && h.processes[2] > 0 && blocks <= (1 << 24);
            if (grid)
                verdict = size == file_bytes(static_cast<int>(blocks), h.observables == 1, h.open_faces) + trailer_bytes
                              ? matches
                              : damaged;
        }
    }
    sd::errcode = MPI_Bcast(&verdict, 1, MPI_INT, 0, sd::comm);
    if (verdict == matches) {
        sd::errcode = MPI_Bcast(&size, 1, MPI_INT64_T, 0, sd::comm);
        bool read = false;
        const std::uint64_t checksum = snapshot::file_checksum(name, size - 8, {}, read);
        if (sd::rank == 0) {
            std::uint64_t trailer[2] = {0, 0};
            in.seekg(size - trailer_bytes);
            const bool whole = read && in.read(reinterpret_cast<char*>(trailer), sizeof trailer) && trailer[1] == checksum;
            const bool same = std::memcmp(&h.time, &sd::time, sizeof h.time) == 0 && h.fingerprint == fingerprint &&
                              h.next_snapshot == sd::restart_snapshot + 1 && h.open_faces == open_faces();
            verdict = !whole ? damaged : trailer[0] != settings_fingerprint() ? other_settings : same ? matches : other_snapshot;
            if (verdict == matches) {
                totals.resize(2 * static_cast<std::size_t>(h.processes[0]) * h.processes[1] * h.processes[2]);
                in.seekg(sizeof h);
                if (!in.read(reinterpret_cast<char*>(totals.data()), static_cast<std::streamsize>(8 * totals.size())))
                    verdict = damaged;
            }
        }
        sd::errcode = MPI_Bcast(&verdict, 1, MPI_INT, 0, sd::comm);
    }
    in.close();
    if (verdict != matches) {
        rebuild_far_field();
        const std::string why = verdict == damaged ? "its companion " + name + " is damaged (not the length or checksum of a whole companion);"
                              : verdict == other_settings ? "its companion " + name + " was written with other deck settings;"
                                                          : "no companion " + name + " matches it;";
        run_files::note_restart(strings::free_format("Restart from", snapshot + ":", why,
                                                     "continued from the snapshot alone, so results differ",
                                                     "from an uninterrupted run in the last digits"));
        return;
    }
    sd::errcode = MPI_Bcast(&h, sizeof h, MPI_BYTE, 0, sd::comm);
    const int blocks = h.processes[0] * h.processes[1] * h.processes[2];
    totals.resize(2 * static_cast<std::size_t>(blocks));
    sd::errcode = MPI_Bcast(totals.data(), 2 * blocks, sd::mpireal, 0, sd::comm);

    // Every process reads its whole block, ghost layers included.
    MPI_File file;
    const int opened = MPI_File_open(sd::comm, name.c_str(), MPI_MODE_RDONLY, MPI_INFO_NULL, &file) == MPI_SUCCESS;
    int opened_everywhere = 0;
    sd::errcode = MPI_Allreduce(&opened, &opened_everywhere, 1, MPI_INT, MPI_MIN, sd::comm);
    if (!opened_everywhere) {
        if (opened) sd::errcode = MPI_File_close(&file);
        run_files::stop_start_up(strings::free_format("Cannot restart:", name, "cannot be opened"));
    }
    const int lower[3] = {-1, -1, -1}, upper[3] = {sd::nx + 2, sd::ny + 2, sd::nz + 2};
    MPI_Datatype type = cell_type(lower, upper);
    sd::errcode = MPI_File_set_view(file, data_offset(blocks), sd::mpireal, type, "native", MPI_INFO_NULL);
    const std::size_t count = static_cast<std::size_t>(sd::nx + 4) * (sd::ny + 4) * (sd::nz + 4);
    std::vector<double> energy(count), p_visc(count);
    int read_ok = 1;
    for (std::vector<double>* values : {&energy, &p_visc}) {
        sd::errcode = MPI_File_read_all(file, values->data(), static_cast<int>(count), sd::mpireal, &sd::status);
        if (!snapshot::transferred(sd::errcode, sd::status, sd::mpireal, static_cast<int>(count))) read_ok = 0;
    }
    MPI_Type_free(&type);
    const bool sums = h.observables == 1 && sd::obs;
    std::vector<double> values;
    if (sums) {
        const int cells = sd::nx * sd::ny * sd::nz;
        values.resize(static_cast<std::size_t>(sum_count) * cells);
        // The view of the observables files (cells 1..n) exists from
        // obs_setup on; this one is the same.
        const int sizes[3] = {sd::nx_global, sd::ny_global, sd::nz_global};
        const int subsizes[3] = {sd::nx, sd::ny, sd::nz};
        const int starts[3] = {sd::nx * sd::coordinates[2], sd::ny * sd::coordinates[1], sd::nz * sd::coordinates[0]};
        MPI_Datatype interior = subarray(sizes, subsizes, starts);
        sd::errcode = MPI_File_set_view(file, sums_offset(blocks), sd::mpireal, interior,
                                        "native", MPI_INFO_NULL);
        for (int s = 0; s < sum_count; ++s) {
            sd::errcode = MPI_File_read_all(file, values.data() + static_cast<std::size_t>(s) * cells, cells,
                                            sd::mpireal, &sd::status);
            if (!snapshot::transferred(sd::errcode, sd::status, sd::mpireal, cells)) read_ok = 0;
        }
        MPI_Type_free(&interior);
    }
    // The layers beyond the open faces.
    std::vector<std::vector<double>> layers;
    if (!read_beyond(file, beyond_offset(blocks, h.observables == 1), layers)) read_ok = 0;
    sd::errcode = MPI_File_close(&file);
    int read_everywhere = 0;
    sd::errcode = MPI_Allreduce(&read_ok, &read_everywhere, 1, MPI_INT, MPI_MIN, sd::comm);
    if (!read_everywhere) run_files::stop_start_up(strings::free_format("Cannot restart:", name, "cannot be read"));

    refuse_unusable(name, "energy", energy, [](double e) { return std::isfinite(e) && e > 0.0; });
    refuse_unusable(name, "p_visc", p_visc, [](double p) { return std::isfinite(p); });
    int finite = 1;
    for (double v : values) finite &= std::isfinite(v) ? 1 : 0;
    int finite_everywhere = 0;
    sd::errcode = MPI_Allreduce(&finite, &finite_everywhere, 1, MPI_INT, MPI_MIN, sd::comm);
    if (!finite_everywhere)
        run_files::stop_start_up(strings::free_format("Cannot restart:", name,
                                                          "holds observables sums that are not finite numbers"));
    if (const char* label = unusable_beyond(layers))
        run_files::stop_start_up(strings::free_format("Cannot restart:", name, "holds", label,
                                                          "values beyond the faces that no state can have"));

    std::size_t at = 0;
    for (int k = -1; k <= sd::nz + 2; ++k)
        for (int j = -1; j <= sd::ny + 2; ++j)
            for (int i = -1; i <= sd::nx + 2; ++i, ++at) {
                sd::energy(i, j, k) = energy[at];
                sd::p_visc(i, j, k) = p_visc[at];
            }
    // Each step starts by clearing p_visc outside cells 0..n+1 of its own
    // block, so none is held there, whatever the neighbour holds in the
    // same cell.
    const quor3d::View3<double> pv = quor3d::view(sd::p_visc);
    quor3d::for_outside(quor3d::whole(sd::p_visc), {0, sd::nx + 1, 0, sd::ny + 1, 0, sd::nz + 1},
                        [=](int i, int j, int k) { pv(i, j, k) = 0.0; });
    restore_beyond(layers, open_bits);

    // Each block takes its own totals on the same process grid; on another
    // one, process 0 carries the run's totals and the sums of the records
    // differ in their rounding only.
    const bool same_grid = h.processes[0] == sd::nprocx && h.processes[1] == sd::nprocy && h.processes[2] == sd::nprocz;
    if (same_grid) {
        sd::total_visc_heating = totals[2 * block_index()];
        sd::total_ohmic_heating = totals[2 * block_index() + 1];
    } else {
        double visc = 0.0, ohmic = 0.0;
        for (int b = 0; b < blocks; ++b) {
            visc += totals[2 * b];
            ohmic += totals[2 * b + 1];
        }
        sd::total_visc_heating = sd::rank == 0 ? visc : 0.0;
        sd::total_ohmic_heating = sd::rank == 0 ? ohmic : 0.0;
    }
    sd::first_step = h.step;
    diagnostics::output_state.t1 = h.next_snapshot_time;
    sd::exact_continuation = true;
    kept.sums = sums;
    kept.header = h;
    kept.values = std::move(values);
    kept.layers = std::move(layers);
    run_files::note_restart(strings::free_format("Restart from", snapshot + ":", "continued exactly from step", h.step,
                                                 "with its companion", name));
}

void resume_ghosts()
{
    if (!kept.layers.empty()) restore_beyond(kept.layers, ~open_bits);
    kept.layers.clear();
}

void resume_observables()
{
    if (!kept.sums) return;
    observables::schedule.number = kept.header.obs_number;
    observables::schedule.next_time = kept.header.obs_next_time;
    observables::schedule.previous_time = kept.header.obs_previous_time;
    const std::size_t cells = static_cast<std::size_t>(sd::nx) * sd::ny * sd::nz;
    std::size_t s = 0;
    for (quor3d::Array3* a : observables::sums()) {
        std::memcpy(a->data(), kept.values.data() + s * cells, 8 * cells);
        ++s;
    }
    kept = Kept{};
}

}  // namespace continuation
