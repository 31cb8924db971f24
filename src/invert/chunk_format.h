// The chunk files of the first inversion pass, ".invf.chunk" and
// ".invf.chunk.trans": layout and offsets. Written by the first inversion
// pass, read by the second, which inverts one chunk of consecutive
// documents at a time in its memory buffer.
//
// Bit streams are most significant bit first within a byte, codes follow
// each other without alignment, and the last byte is padded with 0 bits.
// gamma(x) is the Elias gamma code of x >= 1 and binary(x, b) the minimal
// binary code of 1 <= x <= b. Integers are 32-bit little-endian. Stems are
// numbered by ordinal and by occurrence index (src/invert/stem_dict_format.h).
//
// ".invf.chunk":
//
//   offset 0   magic 'Q','V','C',0
//          4   max_mem, the largest memory estimate of any chunk, bytes
//          8   bit stream: one description per chunk, then the end mark
//              gamma(1), then padding. A description, all gamma codes:
//                gamma(D + 1)   D documents in the chunk, at least 1
//                gamma(M + 1)   M, the chunk's memory estimate in bytes
//                gamma(s + 1)   s stems met so far in the collection
//                for each of the s stems by occurrence index:
//                  gamma(w + 1)   w occurrences in this chunk
//                  gamma(d)       only when w > 1: d documents of this
//                                 chunk holding it (d is w when w <= 1)
//
// ".invf.chunk.trans", occurrence index to ordinal:
//
//   offset 0   magic 'Q','V','c',0
//          4   bit stream: for each stem by occurrence index,
//              binary(ordinal + 1, dict_size + 1), then padding.
#pragma once

#include "src/collection/collection_files.h"

namespace qv {

inline constexpr long INVF_CHUNK_MAX_MEM_OFFSET = 4;
inline constexpr long INVF_CHUNK_BITS_OFFSET = 8;
inline constexpr long INVF_CHUNK_TRANS_BITS_OFFSET = 4;

}  // namespace qv
