#include "emergence.hpp"

#include "shared_data.hpp"

namespace emergence {

// Not built yet: the plasma is fully ionised and nothing cools.
void neutral_fraction() {}
void perpendicular_resistivity() {}
void newton_relax() {}

}  // namespace emergence
