#include "setup.hpp"

#include <mpi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <vector>

#include "constants.hpp"
#include "deck.hpp"
#include "emergence.hpp"
#include "equation_of_state.hpp"
#include "job_stop.hpp"
#include "memory.hpp"
#include "run_files.hpp"
#include "shared_data.hpp"
#include "snapshot.hpp"
#include "strings.hpp"
#include "view.hpp"

namespace setup {
namespace {

using quor3d::Array1;

// Stretched cell widths, one per global node; they live only during grid().
Array1 dxnew, dynew, dznew;

// What differs between the three axes of the grid.
struct Axis {
    int n_global, n, coordinate, processes;
    double start, end;
    bool stretched, periodic;
    Array1 &b_global, &b, &c, &db, &dc, &dnew;
    void (*stretch)();
};

// tanh stretching about coordinate 0: cells about d wide well inside the
// centre distance, (1 + 2a)·d wide well outside it.
void stretch_axis(Array1& b_global, Array1& widths, int n_global, double length, double centre, double target,
                  double start)
{
    const double d = length / n_global;
    const double w = length / 10.0;
    const double a = ((target - length) / (length - centre)) * 0.5;
    for (int i = 1; i <= n_global; ++i) widths(i) = (std::tanh((std::abs(b_global(i)) - centre) / w) + 1.0) * (a * d) + d;
    b_global(0) = start;
    for (int i = 1; i <= n_global; ++i) b_global(i) = b_global(i - 1) + widths(i);
}

void build_axis(const Axis& axis)
{
    const int ng = axis.n_global;
    Array1& bg = axis.b_global;
    // The step goes through single precision first, as in the snapshot
    // history of this code; exact for counts up to 2^24.
    const double d0 = 1.0 / static_cast<double>(static_cast<float>(ng));
    for (int i = -2; i <= ng + 2; ++i) bg(i) = i * d0;
    for (int i = -2; i <= ng + 2; ++i) bg(i) = bg(i) * (axis.end - axis.start) + axis.start;
    if (axis.stretched) axis.stretch();

    if (axis.stretched && axis.periodic) {
        // The ghost cells are the periodic images of the cells across the
        // domain and must be as wide: the remap turns the images' fluxes into
        // ghost fields by the ghost faces' own areas, and a uniform field at
        // rest stays at rest only when the two agree.
        const auto width = [&](int m) { return bg(m) - bg(m - 1); };
        bg(ng + 1) = bg(ng) + width(1);
        bg(ng + 2) = bg(ng + 1) + width(2);
        bg(-1) = bg(0) - width(ng);
        bg(-2) = bg(-1) - width(ng - 1);
    } else {
        bg(ng + 1) = 2.0 * bg(ng) - bg(ng - 1);
        bg(ng + 2) = 2.0 * bg(ng + 1) - bg(ng);
        bg(-1) = 2.0 * bg(0) - bg(1);
        bg(-2) = 2.0 * bg(-1) - bg(0);
    }

    const int n = axis.n;
    const int s = n * axis.coordinate;
    for (int i = -2; i <= n + 2; ++i) axis.b(i) = bg(s + i);
    for (int i = -1; i <= n + 2; ++i) axis.c(i) = (axis.b(i) + axis.b(i - 1)) * 0.5;
    for (int i = -1; i <= n + 1; ++i) axis.dc(i) = axis.c(i + 1) - axis.c(i);
    if (axis.coordinate == axis.processes - 1)
        axis.dc(n + 2) = axis.dc(n + 1);
    else
        axis.dc(n + 2) = (axis.b(n + 2) + bg(s + n + 3)) * 0.5 - axis.c(n + 2);
    for (int i = -1; i <= n + 2; ++i) axis.db(i) = axis.b(i) - axis.b(i - 1);
}

// A stretched axis is made for uniform positions spanning a length of 1
// (the length scales are 1 throughout): on a longer domain its cells grow
// to hundreds of units and the axis ends far beyond its _end. The console,
// the run log and the deck report say what the axis became.
struct WidthRange {
    double narrowest, widest;
};

// Of the interior cells of an axis with global nodes bg(0..ng).
WidthRange width_range(const Array1& bg, int ng)
{
    WidthRange r{bg(1) - bg(0), bg(1) - bg(0)};
    for (int i = 2; i <= ng; ++i) {
        r.narrowest = std::min(r.narrowest, bg(i) - bg(i - 1));
        r.widest = std::max(r.widest, bg(i) - bg(i - 1));
    }
    return r;
}

void report_stretch(const char* name, const Array1& bg, int ng)
{
    const auto [narrowest, widest] = width_range(bg, ng);
    const std::string line = strings::free_format("Stretched", name, "axis: cell widths from", narrowest, "to", widest,
                                                  "and its last node at", bg(ng));
    run_files::note_start(line);
    if (sd::rank == 0) deck::add_to_report(line);
}

// The linear shock viscosity (visc1) acts as an explicit diffusion of the
// velocity with coefficient visc1 * cf * L, where L is the chord through the
// cell along the pressure gradient with min_grid_spacing added in
// quadrature: in the stratified atmosphere the gradient is vertical and L
// the cell's height. A grid-scale mode across a width h sees it together
// with the pressure; with s = cf dt / h the predictor-corrector keeps that
// mode bounded only while
//   s^2 + (4/3) visc1 s L / h <= 1,
// and the step's own limit holds s up to dt_multiplier / (1 + visc1) only.
// Of the widths across, a node between cells a and b wide responds as if
// both were sqrt(a b) wide (its share of the diffusion is (1/a + 1/b) over
// (a + b) / 2), so one narrow cell between wide ones holds no such mode.
// The scheme stays as it is; the start-up says when the grid is beyond it.
void report_flat_cells()
{
    if (!(sd::visc1 > 0.0)) return;
    const Array1* const nodes[3] = {&sd::xb_global, &sd::yb_global, &sd::zb_global};
    const int counts[3] = {sd::nx_global, sd::ny_global, sd::nz_global};
    const bool periodic[3] = {sd::xbc_left == constants::bc_periodic, sd::ybc_up == constants::bc_periodic,
                              sd::zbc_front == constants::bc_periodic};
    // The narrowest width across each axis as a node's mode sees it; an
    // axis of one cell holds no mode across it.
    double across[3];
    for (int a = 0; a < 3; ++a) {
        const Array1& bg = *nodes[a];
        const int ng = counts[a];
        const auto width = [&](int i) { return bg(i) - bg(i - 1); };
        across[a] = constants::huge_real;
        for (int i = 1; i < ng; ++i) across[a] = std::min(across[a], std::sqrt(width(i) * width(i + 1)));
        if (periodic[a] && ng > 1) across[a] = std::min(across[a], std::sqrt(width(ng) * width(1)));
    }
    const Array1& zb = sd::zb_global;
    const double m2 = sd::min_grid_spacing * sd::min_grid_spacing;
    double ratio = 0.0, height = 0.0;
    int narrow = 0;
    for (int k = 1; k <= sd::nz_global; ++k) {
        const double dz = zb(k) - zb(k - 1);
        const double chord = std::sqrt(dz * dz + m2);
        for (int a = 0; a < 3; ++a) {
            const double r = chord / across[a];
            if (r > ratio) {
                ratio = r;
                height = dz;
                narrow = a;
            }
        }
    }
    const double s = sd::dt_multiplier / (1.0 + sd::visc1);
    const double limit = 3.0 * (1.0 - s * s) / (4.0 * sd::visc1 * s);
    if (ratio <= limit) return;
    static constexpr const char* names[3] = {"x", "y", "z"};
    run_files::note_start(strings::free_format(
        "Warning: the viscous length of cells", height, "tall is", ratio, "times the width across",
        names[narrow] + std::string(";"), "with visc1 =", sd::visc1, "and dt_multiplier =", sd::dt_multiplier,
        "the step's viscous stress is stable up to", limit, "times, beyond that a grid-scale mode across",
        names[narrow], "grows"));
}

// Open sides with an open top and no damping: the gas next to a side face
// of the upper atmosphere heats above the far state beyond it, and the
// three-wave rule then drives the ghost density through zero, so the ghost's
// energy runs away and the step collapses (about t = 13 on the example's
// atmosphere).
void report_open_box()
{
    using constants::bc_open;
    const bool open_side = sd::xbc_left == bc_open || sd::xbc_right == bc_open || sd::ybc_down == bc_open ||
                           sd::ybc_up == bc_open;
    if (!(sd::farfield && !sd::damping && open_side && sd::zbc_back == bc_open)) return;
    run_files::note_start(strings::free_format(
        "Warning: open sides and an open top without damping: the ghost cells beside the side faces of the upper "
        "atmosphere run away and the run stops (at t = 12.9 on the example's atmosphere); set damping = T or close "
        "the top"));
}

double local_min(const Array1& widths, int n)
{
    double m = constants::huge_real;
    for (int i = 1; i <= n; ++i) m = std::min(m, widths(i));
    return m;
}

}  // namespace

void minimal_init()
{
    run_files::start_notes.clear();
    sd::nprocx = sd::nprocy = sd::nprocz = 0;
    sd::length_x = sd::length_y = sd::length_z = 1.0;
}

void after_control()
{
    if (!sd::restart) sd::restart_snapshot = 0;
    initialise_arrays();
    sd::include_neutrals = sd::include_neutrals || sd::partially_ionized;
    report_open_box();
}

void initialise_arrays()
{
    sd::curlb.fill(0.0);
    sd::p_visc.fill(0.0);
    sd::eta.fill(0.0);
    sd::eta_perp.fill(0.0);
    sd::grav.fill(1.0);
    sd::xi_n.fill(0.0);
    sd::ion_mass = 2.0;
    sd::ionise_pot = 0.0;
}

void stretch_x() { stretch_axis(sd::xb_global, dxnew, sd::nx_global, sd::length_x, 0.5 * sd::length_x, 200.0, sd::x_start); }
void stretch_y() { stretch_axis(sd::yb_global, dynew, sd::ny_global, sd::length_y, 0.5 * sd::length_y, 150.0, sd::y_start); }
void stretch_z()
{
    stretch_axis(sd::zb_global, dznew, sd::nz_global, sd::length_z, 2.0 * sd::length_z / 3.0, 33.0, sd::z_start);
}

void grid()
{
    dxnew.allocate("dxnew", {-2}, {sd::nx_global + 2});
    dynew.allocate("dynew", {-2}, {sd::ny_global + 2});
    dznew.allocate("dznew", {-2}, {sd::nz_global + 2});

    build_axis({sd::nx_global, sd::nx, sd::coordinates[2], sd::nprocx, sd::x_start, sd::x_end, sd::x_stretch,
                sd::xbc_left == constants::bc_periodic,
                sd::xb_global, sd::xb, sd::xc, sd::dxb, sd::dxc, dxnew,
                stretch_x});
    build_axis({sd::ny_global, sd::ny, sd::coordinates[1], sd::nprocy, sd::y_start, sd::y_end, sd::y_stretch,
                sd::ybc_up == constants::bc_periodic,
                sd::yb_global, sd::yb, sd::yc, sd::dyb, sd::dyc, dynew,
                stretch_y});
    build_axis({sd::nz_global, sd::nz, sd::coordinates[0], sd::nprocz, sd::z_start, sd::z_end, sd::z_stretch,
                sd::zbc_front == constants::bc_periodic,
                sd::zb_global, sd::zb, sd::zc, sd::dzb, sd::dzc, dznew,
                stretch_z});

    if (sd::x_stretch) report_stretch("x", sd::xb_global, sd::nx_global);
    if (sd::y_stretch) report_stretch("y", sd::yb_global, sd::ny_global);
    if (sd::z_stretch) report_stretch("z", sd::zb_global, sd::nz_global);

    {
        const quor3d::View3<double> cv = quor3d::view(sd::cv);
        const quor3d::View1<const double> dxb = quor3d::cview(sd::dxb), dyb = quor3d::cview(sd::dyb),
                                          dzb = quor3d::cview(sd::dzb);
        quor3d::for_block(quor3d::whole(sd::cv),
                          [=](int ix, int iy, int iz) { cv(ix, iy, iz) = (dxb(ix) * dyb(iy)) * dzb(iz); });
    }

    double local[3] = {local_min(sd::dxb, sd::nx), local_min(sd::dyb, sd::ny), local_min(sd::dzb, sd::nz)};
    double global[3];
    for (int d = 0; d < 3; ++d) sd::errcode = MPI_Allreduce(&local[d], &global[d], 1, sd::mpireal, MPI_MIN, sd::comm);
    sd::min_grid_spacing = std::min({global[0], global[1], global[2]});
    report_flat_cells();

    dxnew.deallocate();
    dynew.deallocate();
    dznew.deallocate();
}

namespace {

// Ends a restart that cannot go on, closing the snapshot first.
[[noreturn]] void refuse_restart(MPI_File* file, const std::string& console_line)
{
    if (file != nullptr) sd::errcode = MPI_File_close(file);
    run_files::stop_start_up(console_line);
}

// Every element of `a` outside the block 0..n of each axis takes the value
// of the nearest element inside it.
void extend_restored_block(quor3d::Array3& a)
{
    const quor3d::View3<double> v = quor3d::view(a);
    const int nx = sd::nx, ny = sd::ny, nz = sd::nz;
    quor3d::for_block({a.lower(0), a.upper(0), a.lower(1), a.upper(1), a.lower(2), a.upper(2)},
                      [=](int i, int j, int k) {
                          v(i, j, k) = v(std::clamp(i, 0, nx), std::clamp(j, 0, ny), std::clamp(k, 0, nz));
                      });
}

// The snapshot holds the temperature; the energy is the equation of state's
// at that temperature, the stored density and the neutral fraction the
// temperature was written with. That is the ionisation equilibrium's at the
// two, but in a fresh run's first snapshot, written before any fraction
// is computed, it is 0.
void restore_energy(quor3d::View3<const double> temperature, const quor3d::Range3& section)
{
    const bool equilibrium = sd::include_neutrals && sd::restart_snapshot != 0;
    const double f = sd::ion_mass * (sd::gamma - 1.0), ip = sd::ionise_pot;
    const quor3d::View3<const double> rho = quor3d::cview(sd::rho);
    const quor3d::View3<double> energy = quor3d::view(sd::energy);
    quor3d::for_block(section, [=](int i, int j, int k) {
        const double t = temperature(i, j, k);
        const double xi = equilibrium ? emergence::equilibrium_fraction(t, rho(i, j, k)) : 0.0;
        energy(i, j, k) = eos::energy_at_temperature(f, t, xi, ip);
    });
}

}  // namespace

Unusable first_unusable(Unusable local)
{
    long long mine = local.index < 0 ? std::numeric_limits<long long>::max() : local.index;
    long long first = 0;
    sd::errcode = MPI_Allreduce(&mine, &first, 1, MPI_LONG_LONG, MPI_MIN, sd::comm);
    if (first == std::numeric_limits<long long>::max()) return {};
    int holder = mine == first ? sd::rank : sd::nproc;
    int lowest = 0;
    sd::errcode = MPI_Allreduce(&holder, &lowest, 1, MPI_INT, MPI_MIN, sd::comm);
    double value = local.value;
    sd::errcode = MPI_Bcast(&value, 1, sd::mpireal, lowest, sd::comm);
    return {first, value};
}

void restart_data()
{
    const auto snapshot = snapshot::snapshot_name(sd::restart_snapshot);
    if (!snapshot) {
        refuse_restart(nullptr, strings::free_format("Cannot restart: snapshot number", sd::restart_snapshot,
                                            "has no file name; snapshots are numbered 0000 to 9999"));
    }
    const std::string& name = *snapshot;
    run_files::restart_notes.clear();

    // A directory (or a device) under the snapshot's name would hang a
    // collective read, or pass for an empty grid.
    // 1: missing, 2: not a regular file
    int unusable = 0;
    if (sd::rank == 0) {
        std::error_code ec;
        const auto status = std::filesystem::status(name, ec);
        unusable = !std::filesystem::exists(status) ? 1 : !std::filesystem::is_regular_file(status) ? 2 : 0;
    }
    sd::errcode = MPI_Bcast(&unusable, 1, MPI_INT, 0, sd::comm);
    if (unusable) {
        refuse_restart(nullptr, strings::free_format("Cannot restart:", name,
                                                     unusable == 1 ? "does not exist" : "is not a regular file"));
    }

    MPI_File file;
    const int opened = MPI_File_open(sd::comm, name.c_str(), MPI_MODE_RDONLY, MPI_INFO_NULL, &file) == MPI_SUCCESS;
    int opened_everywhere = 0;
    MPI_Allreduce(&opened, &opened_everywhere, 1, MPI_INT, MPI_MIN, sd::comm);
    if (!opened_everywhere) {
        refuse_restart(opened ? &file : nullptr, strings::free_format("Cannot restart:", name, "cannot be opened"));
    }

    MPI_Offset size = 0;
    sd::errcode = MPI_File_get_size(file, &size);
    if (size < snapshot::header_bytes) {
        refuse_restart(&file, strings::free_format("Cannot restart:", name, "holds", size, "bytes, too few for a header"));
    }

    int counts[3] = {0, 0, 0};
    int precision = 0;
    sd::errcode = MPI_File_read_all(file, counts, 3, MPI_INT, &sd::status);
    sd::errcode = MPI_File_read_all(file, &precision, 1, MPI_INT, &sd::status);
    sd::errcode = MPI_File_read_all(file, &sd::time, 1, sd::mpireal, &sd::status);

    if (counts[0] != sd::nx_global || counts[1] != sd::ny_global || counts[2] != sd::nz_global) {
        refuse_restart(&file, strings::free_format("Cannot restart:", name, "holds", counts[0], "x", counts[1], "x", counts[2],
                                            "cells, the deck asks for", sd::nx_global, "x", sd::ny_global, "x",
                                            sd::nz_global));
    }
    if (precision != 8) {
        refuse_restart(&file, strings::free_format("Cannot restart:", name, "stores reals of", precision,
                                            "bytes, this code uses 8"));
    }
    // A time that is not a number never reaches t_end: the run would go on
    // writing energy records for ever.
    if (!std::isfinite(sd::time)) {
        refuse_restart(&file, strings::free_format("Cannot restart:", name, "holds the time", sd::time));
    }
    // A truncated snapshot would leave whatever the buffer held in the
    // missing part of the fields.
    const MPI_Offset expected = snapshot::file_bytes();
    if (size < expected) {
        refuse_restart(&file, strings::free_format("Cannot restart:", name, "holds", size, "bytes, its header says", expected));
    }

    // The snapshot's node coordinates are those of the grid it was written
    // on; the run goes on on the grid the deck builds, and another domain
    // of the same cell counts would put every field in other places.
    {
        const quor3d::Array1* nodes[3] = {&sd::xb_global, &sd::yb_global, &sd::zb_global};
        const int counts3[3] = {sd::nx_global, sd::ny_global, sd::nz_global};
        static constexpr const char* axes[3] = {"x", "y", "z"};
        for (int d = 0; d < 3; ++d) {
            std::vector<double> stored(static_cast<std::size_t>(counts3[d]) + 1);
            sd::errcode = MPI_File_read_all(file, stored.data(), counts3[d] + 1, sd::mpireal, &sd::status);
            for (int i = 0; i <= counts3[d]; ++i) {
                const double built = (*nodes[d])(i);
                if (stored[static_cast<std::size_t>(i)] == built) continue;
                refuse_restart(&file, strings::free_format("Cannot restart:", name, "was written on another grid: its",
                                                           axes[d], "node", i, "lies at", stored[static_cast<std::size_t>(i)],
                                                           "where the deck's grid has", built));
            }
        }
    }

    sd::errcode = MPI_File_set_view(file, sd::initialdisp, sd::mpireal, sd::subtype, "native", MPI_INFO_NULL);

    const int nx = sd::nx, ny = sd::ny, nz = sd::nz;
    quor3d::Array3 block;
    memory::allocate(block, "restart block", {0, 0, 0}, {nx, ny, nz});
    const int count = (nx + 1) * (ny + 1) * (nz + 1);
    const quor3d::Range3 section{0, nx, 0, ny, 0, nz};
    // Each node of the file is judged and fingerprinted once, by the
    // process that writes it.
    const snapshot::Section own = snapshot::own_section();
    const char* labels[snapshot::restored_blocks] = {"rho", "temperature", "vx", "vy", "vz", "bx", "by", "bz"};
    quor3d::Array3* fields[snapshot::restored_blocks] = {&sd::rho, &sd::energy, &sd::vx, &sd::vy,
                                                         &sd::vz,  &sd::bx,     &sd::by, &sd::bz};
    std::uint64_t part = 0;
    Unusable first_bad[snapshot::restored_blocks];
    const long long sx = sd::nx_global + 1, sy = sd::ny_global + 1;
    const long long offset[3] = {static_cast<long long>(nx) * sd::coordinates[2],
                                 static_cast<long long>(ny) * sd::coordinates[1],
                                 static_cast<long long>(nz) * sd::coordinates[0]};
    for (int b = 0; b < snapshot::restored_blocks; ++b) {
        sd::errcode = MPI_File_read_all(file, block.data(), count, sd::mpireal, &sd::status);
        const quor3d::View3<const double> values = quor3d::cview(block);
        part += snapshot::fingerprint_part(b + 1, own, values);
        // No state has a density or temperature at or below zero, nor a
        // value that is not a finite number: the first step would turn it
        // into a NaN time step.
        const bool positive = b < 2;
        Unusable& bad = first_bad[b];
        for (int k = own.lower[2]; k <= own.upper[2] && bad.index < 0; ++k)
            for (int j = own.lower[1]; j <= own.upper[1] && bad.index < 0; ++j)
                for (int i = own.lower[0]; i <= own.upper[0]; ++i) {
                    const double v = values(i, j, k);
                    if (std::isfinite(v) && (!positive || v > 0.0)) continue;
                    bad.index = (offset[0] + i) + sx * ((offset[1] + j) + sy * (offset[2] + k));
                    bad.value = v;
                    break;
                }
        // The density comes first, the energy's inverse needs it.
        if (b == 1) {
            restore_energy(values, section);
            continue;
        }
        const quor3d::View3<double> f = quor3d::view(*fields[b]);
        quor3d::for_block(section, [=](int i, int j, int k) { f(i, j, k) = values(i, j, k); });
    }
    for (int b = 0; b < snapshot::restored_blocks; ++b) {
        // The first bad node in the file's order, even where a later z
        // plane of a process comes first in its own loop.
        const Unusable bad = first_unusable(first_bad[b]);
        if (bad.index < 0) continue;
        const long long i = bad.index % sx, j = bad.index / sx % sy, k = bad.index / sx / sy;
        refuse_restart(&file, strings::free_format("Cannot restart:", name, "holds", std::string(labels[b]) + " =", bad.value,
                                            "at node (" + std::to_string(i) + ",", std::to_string(j) + ",",
                                            std::to_string(k) + "),", "the first value of its", labels[b],
                                            "block that no state can have"));
    }
    restored_fingerprint = snapshot::fingerprint_total(part);

    int field_here = 0;
    for (const auto* field : {&sd::bx, &sd::by, &sd::bz}) {
        const quor3d::View3<const double> b = quor3d::cview(*field);
        quor3d::for_block(section, [&](int i, int j, int k) { field_here |= b(i, j, k) != 0.0 ? 1 : 0; });
    }
    int field_anywhere = 0;
    sd::errcode = MPI_Allreduce(&field_here, &field_anywhere, 1, MPI_INT, MPI_MAX, sd::comm);
    restored_field = field_anywhere != 0;

    sd::errcode = MPI_File_close(&file);
    block.deallocate();
    sd::errcode = MPI_Barrier(sd::comm);

    // Only the layers 0..n come back, yet the first step reads beyond them
    // where no boundary rule writes: on open faces (their far layer is the
    // far field of the open boundaries) and at the edges where an open face
    // meets another face. Every element beyond the block takes its nearest
    // restored element (zero gradient); the neighbours and walls overwrite
    // theirs in the start-up's boundary pass.
    for (auto* field : {&sd::rho, &sd::energy, &sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz})
        extend_restored_block(*field);
}

}  // namespace setup
