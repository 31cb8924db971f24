// The pass "text.pass2" (-T2): compresses every document on its own with
// the compression dictionary, into ".text" and its index ".text.idx"
// (layouts in src/text/text_format.h).
//
// With -C, ".compression.stats" gets a text line "%ld %ld %ld %f" (total
// input, input and output since the last line, output / input) each time
// the input since the last line reaches the point, and one at the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/collection/batch_work.h"
#include "src/text/text_format.h"

namespace qv {

int init_text_2(const char* file_name);
int process_text_2(const unsigned char* s_in, size_t l_in);
int done_text_2(const char* file_name);
// Frees the buffer, the dictionary and the novel-word tables and closes the
// files; may be called at any time.
void release_text_2();
// The pass in two halves (src/collection/batch_work.h): the fronts code the
// documents whose tokens all have entries, the back writes them.
extern const BatchOps text_2_batch;

}  // namespace qv
