#include "outflowbc.hpp"

namespace outflowbc {

void damp_boundaries() {}
void open_bcs() {}

}  // namespace outflowbc
