// Open (characteristic far-field) faces and the velocity damping layer.
#pragma once

namespace outflowbc {

void damp_boundaries();
void open_bcs();

}  // namespace outflowbc
