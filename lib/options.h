// Option scanning shared by the commands.
//
// The commands use the C library's getopt (argument permutation unless
// POSIXLY_CORRECT is set). It keeps its position in process-wide state, so
// each command resets it when it starts; it prints no diagnostics of its
// own: an unknown option or a missing argument comes back as '?'.
#pragma once

#include <cstdint>

namespace qv {

void reset_option_parser();

// The decimal conversions of the options: leading digits (after blanks and
// a sign), 0 when there are none. Values beyond the type saturate instead of
// overflowing.
int int_arg(const char* text);
double real_arg(const char* text);

// A real number times a scale, truncated toward zero into 64 bits and then
// cut to its low 32 bits, as the size options keep it. Values that do not
// fit in 64 bits saturate.
uint32_t scaled_u32(double value, double scale);

}  // namespace qv
