#include "DebugStream.hpp"

// A stream without a buffer is in the bad state: disabled until attached.
std::ostream debug1_real(nullptr);
