// The pass "text.pass1" (-T1): splits every document into words and
// non-words, counts each distinct one in its class's table and writes
// ".text.stats" at the end (layout in src/text/statistics_format.h).
#pragma once

#include <cstddef>

#include "src/text/statistics_format.h"

namespace qv {

int init_text_1(const char* FileName);
int process_text_1(const unsigned char* s_in, size_t l_in);
int done_text_1(const char* FileName);
// Frees the pool and the tables (nothing once done has run); may be called
// at any time.
void release_text_1();

}  // namespace qv
