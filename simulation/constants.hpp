// Named constants shared by every module; they have no storage.
#pragma once

#include <limits>

namespace constants {

// Boundary kinds, one per domain face (deck words "periodic", "other", "open").
inline constexpr int bc_periodic = 1;
inline constexpr int bc_other = 2;  // closed wall
inline constexpr int bc_open = 3;

// Deck error bits: a handler's result may combine several.
inline constexpr int deck_ok = 0;
inline constexpr int deck_unknown_block = 1;
inline constexpr int deck_unknown_element = 2;
inline constexpr int deck_repeat_keep_first = 4;
inline constexpr int deck_repeat_use_last = 8;
inline constexpr int deck_bad_value = 16;
inline constexpr int deck_internal_error = 1024;

// Lower bound that keeps divisors positive, and the start value of searches.
inline constexpr double tiny_guard = std::numeric_limits<double>::min();
inline constexpr double huge_real = std::numeric_limits<double>::max();

// The lower bound of the mass density: single-precision 1.0e-9 widened to
// double, 9.999999717180685e-10.
inline constexpr double density_floor = static_cast<double>(1.0e-9f);

}  // namespace constants
