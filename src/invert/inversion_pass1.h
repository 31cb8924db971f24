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
#include <cstring>

#include "src/collection/batch_work.h"

#include "src/invert/chunk_format.h"
#include "src/invert/stem_dict_format.h"

namespace qv {

// The paragraph end at level 3.
inline constexpr unsigned char PARAGRAPH_END = 0x03;

// Calls add(p, n) for each paragraph of the `len` bytes at `doc`, in order:
// text up to and including a PARAGRAPH_END, and a non-empty rest. False as
// soon as add is.
template <typename Add>
bool for_each_paragraph(const unsigned char* doc, size_t len, Add&& add) {
  const unsigned char* pos = doc;
  const unsigned char* end = doc + len;
  while (pos < end) {
    const size_t left = static_cast<size_t>(end - pos);
    auto* mark = static_cast<const unsigned char*>(std::memchr(pos, PARAGRAPH_END, left));
    const unsigned char* next = mark ? mark + 1 : end;
    if (!add(pos, static_cast<size_t>(next - pos))) return false;
    pos = next;
  }
  return true;
}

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
