// The inverted-file side of a collection: the files of the first inversion
// pass and the pass itself.
//
// Stems are numbered two ways. A stem's ordinal is its position, from 0, in
// the `compare` order of ".invf.dict"; every later file uses it. Its
// occurrence index is its position in the order in which the first
// inversion pass met the stems; only ".invf.chunk" uses that order, and
// ".invf.chunk.trans" maps it to the ordinals.
//
// Bit streams below are most significant bit first within a byte, codes
// follow each other without alignment, and the last byte is padded with 0
// bits. gamma(x) is the Elias gamma code of x >= 1 and binary(x, b) the
// minimal binary code of 1 <= x <= b. Integers are 32-bit little-endian.
//
// ".invf.dict", the stem dictionary:
//
//   offset 0   magic 'Q','V','S',0
//          4   invf_dict_header, nine 32-bit fields (36 bytes, order below)
//         40   dict_size entries in `compare` order, each:
//                1 byte    p, bytes shared with the previous stem (0 first)
//                1 byte    s, the stem's length minus p
//                s bytes   the stem from position p on
//                4 bytes   fcnt, documents containing the stem
//                4 bytes   wcnt, occurrences of the stem
//
// ".invf.chunk", the chunks of consecutive documents that the second
// inversion pass inverts one at a time in its memory buffer:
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
//
// A "document" is the unit of the inverted file: at level 3 every
// paragraph (text up to and including a byte 0x03, and a non-empty rest)
// counts as one, and num_of_docs counts paragraphs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

inline constexpr const char* INVF_DICT_SUFFIX = ".invf.dict";
inline constexpr const char* INVF_CHUNK_SUFFIX = ".invf.chunk";
inline constexpr const char* INVF_CHUNK_TRANS_SUFFIX = ".invf.chunk.trans";

// The header of ".invf.dict", in file order.
struct invf_dict_header {
  uint32_t lookback;            // 4
  uint32_t dict_size;           // stems S
  uint32_t total_bytes;         // sum of (length + 1)
  uint32_t index_string_bytes;  // sum of (length + 2 - p), the front-coded strings
  uint32_t input_bytes;         // bytes of document text
  uint32_t num_of_docs;         // documents (paragraphs at level 3)
  uint32_t static_num_of_docs;  // the same count
  uint32_t num_of_words;        // words parsed
  uint32_t stem_method;         // the stemming method used
};
inline constexpr size_t INVF_DICT_HEADER_BYTES = 36;
inline constexpr size_t INVF_DICT_ENTRY_FIXED_BYTES = 10;  // p, s, fcnt, wcnt
inline constexpr uint32_t INVF_DICT_LOOKBACK = 4;

inline constexpr long INVF_CHUNK_MAX_MEM_OFFSET = 4;
inline constexpr long INVF_CHUNK_BITS_OFFSET = 8;
inline constexpr long INVF_CHUNK_TRANS_BITS_OFFSET = 4;

// The paragraph end at level 3.
inline constexpr unsigned char PARAGRAPH_END = 0x03;

// ---- the pass "ivf.pass1" (-I1) -------------------------------------------------
//
// Counts every stem per document, closes a chunk whenever the postings
// gathered would fill the inversion buffer (`invf_buffer_size`), and writes
// the three files above at the end, with the size estimates.

int init_ivf_1(const char* file_name);
int process_ivf_1(const unsigned char* s_in, size_t l_in);
int done_ivf_1(const char* FileName);
// Frees the pools, tables and the open chunk file (nothing once done has
// run); may be called at any time.
void release_ivf_1();

}  // namespace qv
