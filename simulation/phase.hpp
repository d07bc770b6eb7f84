// A named part of a time step: the Lagrangian step and the remap each list
// theirs in the order they run, and the phase bench times them under these
// names.
#pragma once

namespace quor3d {

struct Phase {
    const char* name;
    void (*run)();
};

}  // namespace quor3d
