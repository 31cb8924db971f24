// The pass "text.pass1" (-T1): splits every document into words and
// non-words, counts each distinct one in its class's table and writes
// ".text.stats" at the end (layout in src/text/statistics_format.h).
#pragma once

#include <cstddef>

#include "src/collection/batch_work.h"
#include "src/text/statistics_format.h"

namespace qv {

int init_text_1(const char* FileName);
int process_text_1(const unsigned char* s_in, size_t l_in);
int done_text_1(const char* FileName);
// Frees the pool and the tables (nothing once done has run); may be called
// at any time.
void release_text_1();
// The pass in two halves (src/collection/batch_work.h): the fronts count
// each document's tokens, the back numbers them in order and adds up.
extern const BatchOps text_1_batch;

}  // namespace qv
