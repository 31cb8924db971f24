// The text side of a collection: the text statistics file and the passes
// that gather and use it.
//
// ".text.stats", written by the pass "text.pass1" and read by the
// compression dictionary builder; every integer 32-bit little-endian:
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

namespace qv {

inline constexpr const char* TEXT_STATS_SUFFIX = ".text.stats";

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

// ---- the pass "text.pass1" (-T1) ----------------------------------------------
//
// Splits every document into words and non-words, counts each distinct one
// in its class's table and writes ".text.stats" at the end.

int init_text_1(const char* FileName);
int process_text_1(const unsigned char* s_in, size_t l_in);
int done_text_1(const char* FileName);
// Frees the pool and the tables (nothing once done has run); may be called
// at any time.
void release_text_1();

}  // namespace qv
