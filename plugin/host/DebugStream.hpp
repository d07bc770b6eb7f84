// The host's level-1 debug stream. It is disabled (not good) until the host
// attaches a buffer with debug1_real.rdbuf(buffer); writers test good()
// before every message, so a disabled stream costs one test.
#pragma once

#include <ostream>

extern std::ostream debug1_real;
