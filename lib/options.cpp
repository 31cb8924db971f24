/*
 * Resets getopt's process-wide state and converts option text to numbers, clamping integers that
 * do not fit.
 */
#include "lib/options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace qv {

void reset_option_parser() {
  optind = 0;  // 0, not 1: glibc then re-reads POSIXLY_CORRECT and forgets its permutation
  opterr = 0;
}

int int_arg(const char* text) {
  errno = 0;
  long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

double real_arg(const char* text) { return std::strtod(text, nullptr); }

uint32_t scaled_u32(double value, double scale) {
  double product = std::trunc(value * scale);
  if (std::isnan(product)) return 0;
  // The bound lies just below 2^63, beyond which the cast to int64_t is undefined. The low 32 bits
  // kept are 4294967295 here and 0 on the negative side.
  if (product >= 9.2e18) return static_cast<uint32_t>(INT64_MAX);
  if (product <= -9.2e18) return static_cast<uint32_t>(INT64_MIN);
  return static_cast<uint32_t>(static_cast<int64_t>(product));
}

}  // namespace qv
