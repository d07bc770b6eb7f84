#include "remap.hpp"

#include <cstddef>

#include "boundary.hpp"
#include "shared_data.hpp"
#include "sweep.hpp"
#include "view.hpp"

namespace remap {
namespace {

using quor3d::cview;
using quor3d::Phase;
using quor3d::for_block;
using quor3d::view;
using quor3d::View1;
using quor3d::View3;

// Multiplies (to_flux) or divides every element of the three face arrays,
// ghost layers included, by the area of its face, the two widths multiplied
// first. A face's area depends only on its two indices across its own axis.
template <bool ToFlux>
void convert_field()
{
    const View1<const double> dxb = cview(sd::dxb), dyb = cview(sd::dyb), dzb = cview(sd::dzb);
    auto apply = [](double b, double area) { return ToFlux ? b * area : b / area; };
    const View3<double> bx = view(sd::bx), by = view(sd::by), bz = view(sd::bz);
    for_block(quor3d::whole(sd::bx), [=](int i, int j, int k) { bx(i, j, k) = apply(bx(i, j, k), dyb(j) * dzb(k)); });
    for_block(quor3d::whole(sd::by), [=](int i, int j, int k) { by(i, j, k) = apply(by(i, j, k), dxb(i) * dzb(k)); });
    for_block(quor3d::whole(sd::bz), [=](int i, int j, int k) { bz(i, j, k) = apply(bz(i, j, k), dxb(i) * dyb(j)); });
}

void field_to_flux()
{
    sd::delta_ke.fill(0.0);
    sd::xpass = sd::ypass = sd::zpass = 1;
    convert_field<true>();
}

void flux_to_field() { convert_field<false>(); }

}  // namespace

std::array<Phase, 5> phases(int step)
{
    constexpr Phase x{"x sweep", sweep::remap_x}, y{"y sweep", sweep::remap_y}, z{"z sweep", sweep::remap_z};
    static constexpr Phase orders[6][3] = {{x, y, z}, {y, z, x}, {z, x, y}, {x, z, y}, {z, y, x}, {y, x, z}};
    const Phase(&order)[3] = orders[(step % 6 + 6) % 6];
    return {Phase{"field to flux", field_to_flux}, order[0], order[1], order[2], Phase{"flux to field", flux_to_field}};
}

void eulerian_remap(const int& step)
{
    for (const Phase& phase : phases(step)) phase.run();
}

void energy_correction()
{
    // Every element, ghost layers included, becomes the loss per unit mass;
    // a cell that gained kinetic energy gives none back.
    double* d = sd::delta_ke.data();
    const double* r = sd::rho.data();
    const double* v = sd::cv.data();
    const std::size_t count = sd::delta_ke.size();
    QUOR3D_SIMD
    for (std::size_t n = 0; n < count; ++n) {
        const double loss = -d[n];
        d[n] = (loss < 0.0 ? 0.0 : loss) / (r[n] * v[n]);
    }
    const quor3d::View3<double> energy = quor3d::view(sd::energy);
    const quor3d::View3<const double> heat = quor3d::cview(sd::delta_ke);
    quor3d::for_block({1, sd::nx, 1, sd::ny, 1, sd::nz},
                      [=](int i, int j, int k) { energy(i, j, k) = energy(i, j, k) + heat(i, j, k); });
    boundary::energy_bcs();
}

}  // namespace remap
