#include "boundary.hpp"

#include "constants.hpp"
#include "shared_data.hpp"

namespace boundary {

void set_boundary_conditions()
{
    using constants::bc_open;
    sd::any_open = sd::xbc_left == bc_open || sd::xbc_right == bc_open || sd::ybc_down == bc_open ||
                   sd::ybc_up == bc_open || sd::zbc_front == bc_open || sd::zbc_back == bc_open;
}
void boundary_conditions() {}
void bfield_bcs() {}
void energy_bcs() {}
void density_bcs() {}
void velocity_bcs() {}
void remap_v_bcs() {}

}  // namespace boundary
