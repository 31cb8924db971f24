// The pass "ivf.pass1" (-I1): counts every stem per document, closes a
// chunk whenever the postings gathered would fill the inversion buffer
// (`invf_buffer_size`), and writes ".invf.dict", ".invf.chunk" and
// ".invf.chunk.trans" at the end, with the size estimates (layouts in
// src/invert/stem_dict_format.h and src/invert/chunk_format.h).
//
// A "document" is the unit of the inverted file: at level 3 every
// paragraph (text up to and including a byte 0x03, and a non-empty rest)
// counts as one, and num_of_docs counts paragraphs.
#pragma once

#include <cstddef>

#include "src/collection/batch_work.h"

#include "src/invert/chunk_format.h"
#include "src/invert/stem_dict_format.h"

namespace qv {

// The paragraph end at level 3.
inline constexpr unsigned char PARAGRAPH_END = 0x03;

int init_ivf_1(const char* file_name);
int process_ivf_1(const unsigned char* s_in, size_t l_in);
int done_ivf_1(const char* FileName);
// Frees the pools, tables and the open chunk file (nothing once done has
// run); may be called at any time.
void release_ivf_1();
// The pass in two halves (src/collection/batch_work.h): the fronts find and
// count each document's stems, the back counts them in order and closes
// the chunks.
extern const BatchOps ivf_1_batch;

}  // namespace qv
