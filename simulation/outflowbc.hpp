// Open (characteristic far-field) faces and the velocity damping layer.
//
// An open face without a neighbour process takes the state of its first
// ghost layer from a characteristic analysis of the flow normal to the face,
// between the boundary state (outermost interior layer) and the far state
// held in the second ghost layer. The wave solvers are pure functions of
// those two states; `open_bcs` loads them from and stores them into the
// fields, rotating the vector components into the face's order.
#pragma once

#include <array>

namespace outflowbc {

// The state at one point of a face, vector components in the face's order:
// [0] normal, [1] first transverse, [2] second transverse (an x face uses
// (x, y, z), a y face (y, x, z), a z face (z, y, x)).
struct PointState {
    double rho = 0.0;     // density
    double energy = 0.0;  // specific internal energy
    std::array<double, 3> v{};
    std::array<double, 3> b{};
};

// Ghost state from the boundary state `bc` and the far state `far`;
// `direction` is +1 on an upper face, -1 on a lower one. The five- and
// seven-wave rules hand over to the three-wave one where the boundary's and
// the far normal fields differ by more than a factor 100 (or the boundary's
// is zero), and where the far state has no positive density and pressure.
//   three waves: fast pair and entropy wave (far field in the face or zero)
PointState open_bcs_1(const PointState& bc, const PointState& far, double direction, double gamma);
//   five waves: sound pair, Alfven pair, entropy wave (far field normal to the face)
PointState open_bcs_2(const PointState& bc, const PointState& far, double direction, double gamma);
//   seven waves: fast, slow and Alfven pairs and entropy wave (oblique far field)
PointState open_bcs_3(const PointState& bc, const PointState& far, double direction, double gamma);
// Chooses among the three by the direction of the far field.
PointState ghost_state(const PointState& bc, const PointState& far, double direction, double gamma);

// Damping factor of the velocity at height z.
double damping_factor(double z);

// Multiplies vx, vy, vz at every node by the factor of its layer, when
// `damping` is set.
void damp_boundaries();

// When `farfield` is set, fills the first ghost layer of every open face
// without a neighbour process.
void open_bcs();

}  // namespace outflowbc
