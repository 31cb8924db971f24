// Building the document weights for cosine ranking.
//
// For every document of the inverted file, the squared length of its term
// vector, W_d^2 = sum over its stems t of (f_dt * ln(N / f_t))^2, with N the
// number of documents of the inverted file (paragraphs at level 3). Three
// files hold it (layouts in src/invert/weights.h): the exact values
// (".weight"), the lengths quantised on a geometric scale
// (".weight.approx"), and the lengths beside the start offsets of the
// compressed text (".text.idx.wgt").
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/bitio_m_stdio.h"

namespace qv {

// Adds the shares (f_dt * idf)^2 of one list of `fcnt` postings, read from
// `r` with the list parameter `b`, to `weights` (W_d^2 of document d at
// entry d - 1, of `documents` documents): each weight adds its terms in
// list order, in double precision, and keeps the sum as a float. Fatal,
// naming `path` and the list's number `stem`, for a document out of range.
void add_list_shares(StdioBitReader& r, uint32_t b, uint32_t fcnt, float idf, float* weights,
                     uint32_t documents, uint32_t stem, const char* path);

inline constexpr size_t WEIGHT_ROUND_POSTINGS = size_t{2} << 20;

// Writes the three files for collection `name`, the quantised lengths with
// `bits` (0 to 32) bits a bucket; ".weight" is kept when there is one
// already, else made on up to `threads` threads (the same file for any
// number). Fatal, naming the file, when one cannot be read or written;
// fatal with status 0 (and nothing written) for a level 1 or a skipped
// inverted file. The exact weights are made in rounds of whole lists, each
// closed once it holds `round_postings` postings (smaller rounds are for
// tests); a round takes 8 bytes a posting.
void build_weights(const char* name, uint8_t bits, unsigned threads = 1,
                   size_t round_postings = WEIGHT_ROUND_POSTINGS);

}  // namespace qv
