// The pseudo-random generator of the perfect-hash tables.
//
// A multiplicative generator over a table of 128 multipliers, kept in two
// signed 32-bit integers: is[0] is a running index that picks the
// multiplier (doubled each step, folded with a constant when it turns
// non-positive), is[1] the running value. All arithmetic wraps modulo 2^32,
// so one seed gives the same sequence on every machine.
#pragma once

#include <cstdint>

namespace qv {

// A non-negative 32-bit value; advances the state `is`.
int32_t irandm(int32_t is[2]);

// The same step as irandm, as a real number in (0, 1).
double random(int32_t is[2]);

}  // namespace qv
