#include "start_fields.hpp"

#include "constants.hpp"

namespace start_fields {

// No custom blocks exist: every other block is refused.
int handlecustomblock(const std::string&, const std::string&, const std::string&)
{
    return constants::deck_unknown_block;
}

void equilibrium() {}
void reduced_ref() {}
void twisted_tube() {}

}  // namespace start_fields
