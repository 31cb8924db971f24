// The stem dictionary ".invf.dict": layout, header and header codec.
// Written by the first inversion pass; read (through src/invert/stem_dict.h)
// by the perfect-hash builder, the second inversion pass, the weights
// builder, the blocked dictionary builder and the statistics report.
//
// Stems are numbered two ways. A stem's ordinal is its position, from 0, in
// the `compare` order of ".invf.dict"; every later file uses it. Its
// occurrence index is its position in the order in which the first
// inversion pass met the stems; only ".invf.chunk" uses that order, and
// ".invf.chunk.trans" maps it to the ordinals (src/invert/chunk_format.h).
//
// Integers are 32-bit little-endian.
//
//   offset 0   magic 'Q','V','S',0
//          4   invf_dict_header, nine 32-bit fields (36 bytes, order below)
//         40   dict_size entries in `compare` order, each:
//                1 byte    p, bytes shared with the previous stem (0 first)
//                1 byte    s, the stem's length minus p
//                s bytes   the stem from position p on
//                4 bytes   fcnt, documents containing the stem
//                4 bytes   wcnt, occurrences of the stem
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/le_io.h"
#include "src/collection/collection_files.h"

namespace qv {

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

inline void put_invf_dict_header(le::Writer& w, const invf_dict_header& h) {
  w.u32(h.lookback).u32(h.dict_size).u32(h.total_bytes).u32(h.index_string_bytes);
  w.u32(h.input_bytes).u32(h.num_of_docs).u32(h.static_num_of_docs).u32(h.num_of_words);
  w.u32(h.stem_method);
}

// Parses the header as it is; false when `r` holds fewer than its 36 bytes.
inline bool get_invf_dict_header(le::Reader& r, invf_dict_header* h) {
  h->lookback = r.u32();
  h->dict_size = r.u32();
  h->total_bytes = r.u32();
  h->index_string_bytes = r.u32();
  h->input_bytes = r.u32();
  h->num_of_docs = r.u32();
  h->static_num_of_docs = r.u32();
  h->num_of_words = r.u32();
  h->stem_method = r.u32();
  return r.ok();
}

}  // namespace qv
