// The text statistics file ".text.stats": layout, records and their codec.
// Written by the pass "text.pass1", read by the compression dictionary
// builder (through src/text/statistics_file.h). Every integer is 32-bit
// little-endian:
//
//   offset 0   magic 'Q','V','S','D'
//          4   num_docs      documents in the collection
//          8   num_bytes     their total length in bytes (wraps past 4 GB)
//         12   the non-word table, then the word table, each:
//                num_frags       number of entries E
//                mem_for_frags   sum over the entries of (length + 1)
//                E entries in `compare` order, each:
//                  wcnt            occurrences in the collection
//                  occurance_num   order of first appearance (below)
//                  1 byte          length n
//                  n bytes         the string
//
// Each table holds the empty string as its first entry, with a count one
// above the number of empty tokens. First-appearance numbers run from 0 over
// words and non-words together in the order the strings were first met; the
// two empty strings both have 0, as has the collection's first string.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/le_io.h"
#include "src/collection/collection_files.h"

namespace qv {

// The collection counters at offset 4.
struct compression_stats_header {
  uint32_t num_docs;
  uint32_t num_bytes;
};
inline constexpr size_t COMPRESSION_STATS_HEADER_BYTES = 8;

// The head of each table.
struct stats_frags_header {
  uint32_t num_frags;
  uint32_t mem_for_frags;
};
inline constexpr size_t STATS_FRAGS_HEADER_BYTES = 8;

// An entry is these fixed bytes (wcnt, occurance_num, length) plus its string.
inline constexpr size_t STATS_ENTRY_FIXED_BYTES = 9;

inline void put_compression_stats_header(le::Writer& w, const compression_stats_header& h) {
  w.u32(h.num_docs).u32(h.num_bytes);
}

inline void put_stats_frags_header(le::Writer& w, const stats_frags_header& h) {
  w.u32(h.num_frags).u32(h.mem_for_frags);
}

// The parsers take the values as they are; false when `r` ran short.
inline bool get_compression_stats_header(le::Reader& r, compression_stats_header* h) {
  h->num_docs = r.u32();
  h->num_bytes = r.u32();
  return r.ok();
}

inline bool get_stats_frags_header(le::Reader& r, stats_frags_header* h) {
  h->num_frags = r.u32();
  h->mem_for_frags = r.u32();
  return r.ok();
}

}  // namespace qv
