// The length of the coming step: the limits of the explicit scheme, each
// the least over the cells of the whole domain. Every limit of a cell is
// formed in one row kernel, so a new one (a wave speed, a diffusion time)
// joins the others there.
#pragma once

#include <string>

namespace timestep {

// Step length `dt` and resistive limit `dtr` of the coming step: global
// minima of the per-cell limits, times dt_multiplier. A cell whose signal
// speed or velocity differences (resistivity) are not finite makes `dt`
// (`dtr`) NaN on every process. Collective over comm.
void set_dt();
// The rows set_dt works in, made for the block (start-up makes them, so
// that no step allocates).
void size_step_rows();
// Where a stop on `dt` (with `resistive`, on `dtr`) comes from, as a line of
// its message: the limit that set it and the cell, its global index,
// position and state (density, temperature, velocity, field). A cell whose
// limit is not finite comes first. Collective over comm.
std::string limit_origin(bool resistive);

}  // namespace timestep
