// Novel words: tokens that a static dictionary does not hold, numbered
// under novel methods 1 to 4.
//
// Every distinct novel token of a class (0 non-words, 1 words) gets a
// number, from 1 in order of first appearance in the collection. The text
// holds, after the escape code, only the number:
//
//   method 1  binary(x, b) with b the class's running bound binary_start,
//             which rises by 1 whenever x equals it (a new token always
//             has x = b); every document opens with delta(binary_start) of
//             class 0 and of class 1 as they stand then
//   method 2  delta(x)
//   method 3  the blocked code below
//   method 4  the blocked code of the token's number after move-to-front:
//             within a document the k-th distinct novel token used is
//             renumbered k (its old place takes the number it displaced),
//             so a token used again gets a small number; the document's
//             moves are undone at its end
//
// Blocked code: with n the class's dictionary size (at least 2 here), the
// values v = x - 1 fall into 33 ranges [start_j, end_j] of n, 2n - 1,
// 4n - 3, ... values; v is gamma(j + 1) then binary(v - start_j + 1,
// end_j - start_j + 1).
//
// A class without any dictionary entry has no escape code in front of its
// numbers; under method 1 its bound is then binary_start + 1, so that no
// number is coded in zero bits and a document that ends with one still
// shows it.
//
// The numbered tokens are written once, at the end of the pass, to
// ".text.dict.aux" (magic 'Q','V','A','D'), per class in class order:
//   num_frags       number of novel tokens (32-bit little-endian)
//   mem_for_frags   their total length as str255s (32-bit little-endian)
//   the tokens in number order, each a length byte and its bytes
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/collection/collection_files.h"
#include "lib/bitio_gen.h"
#include "lib/bitio_m_mem.h"
#include "src/text/compression_dict.h"
#include "src/collection/word_table.h"

namespace qv {

inline constexpr uint32_t MAX_NOVEL_SWAPS = 10000;  // moves per class and document (method 4)

// ---- the blocked code of methods 3 and 4 ------------------------------------------

struct novel_blocks {
  uint64_t blk_start[33];
  uint64_t blk_end[33];
};

// The ranges for a class dictionary of `num_words` entries (taken as 2
// when smaller: with fewer the ranges would not grow).
void make_novel_blocks(uint32_t num_words, novel_blocks* b);

template <BitWriter W>
inline void blocked_encode(W& w, uint32_t x, const novel_blocks& b) {
  uint64_t v = uint64_t{x} - 1;
  int j = 0;
  while (b.blk_end[j] < v) j++;
  uint64_t span = b.blk_end[j] - b.blk_start[j] + 1;
  if (span > UINT32_MAX) bitio_cannot_encode(CodeName::Binary, x);
  gamma_encode(w, static_cast<uint32_t>(j + 1), nullptr);
  binary_encode(w, static_cast<uint32_t>(v - b.blk_start[j] + 1), static_cast<uint32_t>(span),
                nullptr);
}

// False when the bits name no number (damaged data).
template <BitReader R>
inline bool blocked_decode(R& r, const novel_blocks& b, uint32_t* x) {
  uint32_t j = gamma_decode(r, nullptr) - 1;
  if (j > 32) return false;
  uint64_t span = b.blk_end[j] - b.blk_start[j] + 1;
  if (span > UINT32_MAX) return false;
  uint64_t v = b.blk_start[j] + binary_decode(r, static_cast<uint32_t>(span), nullptr) - 1;
  if (v >= UINT32_MAX) return false;
  *x = static_cast<uint32_t>(v + 1);
  return true;
}

// Method 1's bound for a class whose binary_start is `binary_start`.
inline uint32_t novel_binary_bound(uint32_t binary_start, bool class_has_entries) {
  return class_has_entries ? binary_start : binary_start + 1;
}

// ---- numbering during the text compression pass --------------------------------------

// Sets up the tables of both classes for the dictionary `dict` (static,
// method 1 to 4); 0, or -1 after a message.
int init_novel_words(const CompressionDictionary& dict);
// Gives back every table and pool.
void release_novel_words();

// Method 1: the two numbers that open a document.
void novel_doc_prologue(MemBitWriter& w);
// Finds or numbers `token` (class c, at most MAXWORDLEN bytes, whose key
// is `key`) and writes its number; false after "Unable to allocate memory
// for table".
bool code_novel_word(MemBitWriter& w, int c, const WordKey& key, const unsigned char* token);
// Method 4: undoes the document's moves.
void novel_doc_epilogue();

// Writes ".text.dict.aux" for the collection; 0, or -1 after a message.
int write_aux_dict(const char* FileName);
// Prints the sizes the auxiliary dictionary would take, plain and with
// Huffman-coded lengths and bytes.
void estimate_compressed_aux_dict();

}  // namespace qv
