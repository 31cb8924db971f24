// The compression dictionary file ".text.dict": its records and layout.
//
// Written by qv_compression_dict, read back by the dictionary loader of the
// text compression pass. Every integer is 32-bit little-endian.
//
//   magic 'Q','V','D',0                                      4 bytes
//   compression_dict_header                                  88 bytes
//     dict_type, novel_method, params[15] (always 0),
//     num_words[2], num_word_chars[2], lookback
//   then for class 0 (non-words) and class 1 (words):
//     complete: word list of the kept entries
//     partial:  word list with escape (only when num_words[c] != 0),
//               then the character code and the length code of the
//               discarded entries
//     static:   word list with escape (only when num_words[c] != 0),
//               then, for novel method 0 only, the character code and the
//               length code of all entries (unseen allowed bytes and
//               unseen lengths given frequency 1)
//
// A word list (the first three items are comp_frags_header on disk):
//   Huffman record (lib/huffman.h) over the entries' frequencies
//   uncompressed_size                   sum over the entries of len + 1
//   huff_words_size[mincodelen .. maxcodelen]   none for an empty code
//   entries, front coded: one byte p * 16 + (len - p), where p is the
//     prefix shared with the previous entry (0 for the first), then the
//     len - p new bytes
// The escape entry, when present, is the last entry of its list and has the
// empty text. The character code is a Huffman record over 256 byte values,
// the length code one over 16 lengths (0 .. 15); entry texts never exceed
// 15 bytes, which the front-coding byte depends on.
//
// huff_words_size[l] is what the entries of code length l take in the
// loader's blocked layout: len + 1 bytes each, less the prefix shared with
// the previous entry of the same code length unless that entry opens a new
// block of 2^lookback entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/huffman.h"
#include "lib/le_io.h"

namespace qv {

// dict_type
enum : uint32_t {
  DICT_COMPLETE = 0,  // every entry, no escape
  DICT_PARTIAL = 1,   // chosen entries; the rest spelled with codes of the discards
  DICT_STATIC = 2,    // chosen entries; novel entries coded by novel_method
};

// novel_method of a static dictionary: how the compression pass codes an
// entry that is not in it.
enum : uint32_t {
  NOVEL_HUFFMAN = 0,        // Huffman-coded length and characters (stored here)
  NOVEL_BINARY = 1,         // number in the auxiliary dictionary, binary code
  NOVEL_DELTA = 2,          // the number in the delta code
  NOVEL_BLOCKED = 3,        // a blocked code
  NOVEL_BLOCKED_MTF = 4,    // the blocked code with move-to-front
  NOVEL_METHOD_LIMIT = 4,
};

// Entry texts of the dictionary, and the symbols of the length code.
constexpr int COMP_DICT_MAX_ENTRY_LEN = 15;
constexpr int COMP_DICT_NUM_LENGTHS = COMP_DICT_MAX_ENTRY_LEN + 1;

struct compression_dict_header {
  uint32_t dict_type;
  uint32_t novel_method;
  uint32_t params[15];
  uint32_t num_words[2];       // kept non-words, kept words (escapes not counted)
  uint32_t num_word_chars[2];  // their total lengths
  uint32_t lookback;           // log2 of the lookback block size
};

constexpr size_t COMPRESSION_DICT_HEADER_SIZE = 88;

inline void put_compression_dict_header(le::Writer& w, const compression_dict_header& h) {
  w.u32(h.dict_type).u32(h.novel_method);
  for (uint32_t p : h.params) w.u32(p);
  w.u32(h.num_words[0]).u32(h.num_words[1]);
  w.u32(h.num_word_chars[0]).u32(h.num_word_chars[1]);
  w.u32(h.lookback);
}

// Fills `h` from the 88 bytes of a header; false when fewer are there.
inline bool get_compression_dict_header(le::Reader& r, compression_dict_header* h) {
  h->dict_type = r.u32();
  h->novel_method = r.u32();
  for (uint32_t& p : h->params) p = r.u32();
  h->num_words[0] = r.u32();
  h->num_words[1] = r.u32();
  h->num_word_chars[0] = r.u32();
  h->num_word_chars[1] = r.u32();
  h->lookback = r.u32();
  return r.ok();
}

// The head of one word list. On disk: the Huffman record, then
// uncompressed_size, then huff_words_size[hd.mincodelen .. hd.maxcodelen];
// the other entries of huff_words_size are 0.
struct comp_frags_header {
  huff_data hd;
  uint32_t uncompressed_size;
  uint32_t huff_words_size[32];
};

}  // namespace qv
