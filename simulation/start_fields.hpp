// The initial state: the stratified atmosphere, its reference temperature,
// the magnetic flux tube of a restart, and the hook for custom deck blocks.
#pragma once

#include <string>

namespace start_fields {

int handlecustomblock(const std::string& block, const std::string& name, const std::string& value);
void equilibrium();
void reduced_ref();
void twisted_tube();

}  // namespace start_fields
