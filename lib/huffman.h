// Canonical Huffman codes: construction from frequencies, the stored
// record, and the tables for coding symbols.
//
// Only code lengths are stored; the codes are rebuilt from them by the
// canonical rule, so writer and reader agree bit for bit. Within one length
// codes rise with the symbol number; the longest codes start at 0 and
// shorter codes take larger values, so min_code[l] is the first code of
// length l and a decoder stops at the first length l whose l-bit prefix v
// satisfies v >= min_code[l].
//
// The stored record (all fields 32-bit little-endian, then bytes):
//   num_codes, mincodelen, maxcodelen
//   lencount[mincodelen .. maxcodelen]
//   min_code[0 .. maxcodelen]
//   clens[0 .. num_codes - 1]            one byte per symbol
// An empty code (num_codes 0) is the 12-byte header alone. The record has
// no magic number and no length: it is always embedded in a larger file.
//
// Symbol coding is written once below as templates over the bit-stream
// concepts of lib/bitio_gen.h; lib/huffman_mem.h and lib/huffman_stdio.h
// hold the BIO_ entries for the memory and file streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "lib/bitio_gen.h"
#include "lib/filestats.h"
#include "lib/xmalloc.h"

namespace qv {

// Lengths 1 .. 31 index the 32-entry tables.
constexpr int MAX_HUFFCODE_LEN = 31;

struct huff_data {
  int32_t num_codes;      // symbols in the table; 0 for an empty code
  int32_t mincodelen;     // 100 for an empty code
  int32_t maxcodelen;     // 0 for an empty code
  int32_t lencount[32];   // symbols per code length; entry 0 stays 0
  uint32_t min_code[32];  // first code of each length
  uint8_t* clens;         // owned, num_codes bytes (Xmalloc); 0 = no code
};

// Builds the code for `num` symbols. Fills `data`, or a new record when it
// is null. Returns the record, or null when an allocation fails. Adds `num`
// (plus the record when allocated here) to *mem. Lengths that would pass 31
// are limited to 31 (only codes over very skewed or huge tables need it).
huff_data* Generate_Huffman_Data(int num, const uint32_t* freqs, huff_data* data, uint32_t* mem);

// codes[i] = canonical code of symbol i (undefined where clens[i] is 0).
// Xmalloc'd, or null. Adds 4 * num_codes to *mem.
uint32_t* Generate_Huffman_Codes(const huff_data* data, uint32_t* mem);

// The decoding table: 32 pointers into one array of the coded symbols,
// sorted by code length and then symbol; vals[l] is the first symbol of
// length l and vals[0] the start of the array. Free with Free_Huffman_Vals.
// Adds 4 * num_codes + 128 to *mem.
uint32_t** Generate_Huffman_Vals(const huff_data* data, uint32_t* mem);

// Bits needed to code counts[i] occurrences of each symbol with the code
// built from freqs; -1.0 when the code cannot be built.
double Calculate_Huffman_Size(int num, const uint32_t* freqs, const uint32_t* counts);

// 0, or -1 when a write is short.
int Write_Huffman_Data(FILE* f, const huff_data* data);

// Read a record into `data` (whose clens is overwritten, not freed).
// 0, or -1 on a short read, a failed allocation or a record that does not
// describe a valid code (lengths outside 1 .. 31, counts or first codes that
// disagree with the lengths); on failure data->clens is null. On success
// *mem grows by num_codes and *disk by the bytes read.
int Read_Huffman_Data(FILE* f, huff_data* data, uint32_t* mem, uint32_t* disk);
int F_Read_Huffman_Data(File* f, huff_data* data, uint32_t* mem, uint32_t* disk);
// The same from the bytes [*p, end) of memory, leaving *p just past the
// record (unchanged on failure).
int M_Read_Huffman_Data(const unsigned char** p, const unsigned char* end, huff_data* data, uint32_t* mem,
                        uint32_t* disk);

// Releases data->clens (not the record) and sets it to null.
void Free_Huffman_Data(huff_data* data);
// Releases a decoding table: the symbol array, then the pointers.
void Free_Huffman_Vals(uint32_t** vals);

// Owners for the results above, for code that may be left by a FatalExit.
struct HuffDataRelease {
  void operator()(huff_data* d) const;  // clens, then the record
};
struct HuffCodesRelease {
  void operator()(uint32_t* codes) const;
};
struct HuffValsRelease {
  void operator()(uint32_t** vals) const { Free_Huffman_Vals(vals); }
};
using HuffDataPtr = std::unique_ptr<huff_data, HuffDataRelease>;
using HuffCodesPtr = std::unique_ptr<uint32_t, HuffCodesRelease>;
using HuffValsPtr = std::unique_ptr<uint32_t*, HuffValsRelease>;

// ---- coding symbols --------------------------------------------------------------

// Appends the clens[val] low bits of codes[val], most significant first.
template <BitWriter W>
inline void huff_encode(W& w, uint32_t val, const uint32_t* codes, const uint8_t* clens) {
  w.put_bits(codes[val], clens[val]);
}

// Reads one code with the record's min_code table and the decoding table:
// the first length l whose l-bit prefix v of the input reaches mincodes[l]
// is the code's. Each prefix is one peek, and the peeks grow with l, so a
// file stream fetches only the bytes that hold the code itself; only the
// code's bits are consumed, and running out of input is the stream's
// "Unexpected EOF" exactly when the code is cut.
template <BitPeekReader R>
inline uint32_t huff_decode(R& r, const uint32_t* mincodes, uint32_t* const* values) {
  unsigned l = 1;
  uint64_t v = r.peek_bits(1);
  while (l < MAX_HUFFCODE_LEN && v < mincodes[l]) v = r.peek_bits(++l);
  r.skip_bits(l);
  return values[l][v - mincodes[l]];
}

// A decoder that settles short codes with one table lookup: the first
// table_bits bits of the input index `table`, whose entry either holds the
// symbol and its length (codes up to table_bits long) or the shortest
// length the code can have, from which the walk over `limit` goes on.
// limit[l] is min_code[l] aligned to the top of a 32-bit window, so the
// code's length is the first l with window >= limit[l]. It peeks 32 bits
// per symbol: on a file stream keep one reader cursor across many symbols,
// since a cursor steps the file back over unused bytes when it is stored.
struct huff_decoder {
  int table_bits = 0;
  uint32_t min_code[32] = {};
  uint64_t limit[33] = {};
  HuffValsPtr vals;
  XBuffer<uint32_t> table;  // 2^table_bits entries: symbol << 6 | settled << 5 | length
};

// Fills `dec` for a non-empty code; false when the code is empty or memory
// runs out.
bool Generate_Huffman_Decoder(const huff_data* data, huff_decoder* dec, uint32_t* mem);

template <BitPeekReader R>
inline uint32_t huff_decode(R& r, const huff_decoder& dec) {
  const uint64_t window = r.peek_bits(32);
  const uint32_t entry = dec.table[window >> (32 - dec.table_bits)];
  unsigned l = entry & 31;
  if (entry & 32) {
    r.skip_bits(l);
    return entry >> 6;
  }
  while (window < dec.limit[l]) l++;
  r.skip_bits(l);
  return dec.vals.get()[l][(window >> (32 - l)) - dec.min_code[l]];
}

// ---- decoding to ranks ------------------------------------------------------------
//
// The rank of a coded symbol is its place in the canonical order: by code
// length, then by symbol number. The codes of one length are consecutive,
// so a code's bits give its rank with no table of symbols:
// first_rank[l] + (v - min_code[l]). A reader that keeps what it needs per
// symbol in rank order (a dictionary's texts, say) finds the frequent
// symbols, which have the short codes, side by side at the low ranks.
struct huff_rank_decoder {
  int table_bits = 0;
  uint32_t num_codes = 0;  // the symbols that have a code: ranks 0 .. num_codes - 1
  int maxcodelen = 0;
  uint32_t min_code[32] = {};
  uint32_t first_rank[33] = {};  // symbols with codes shorter than l; num_codes past maxcodelen
  uint64_t limit[33] = {};       // min_code[l] aligned to the top of 32 bits; 0 past maxcodelen
  XBuffer<uint32_t> table;       // 2^table_bits entries: rank << 6 | settled << 5 | length
};

// Fills `dec` for a non-empty code, with a first lookup of table_bits bits
// (1 .. 16; fewer when the longest code is shorter). False when the code
// is empty or memory runs out.
bool Generate_Huffman_Rank_Decoder(const huff_data* data, huff_rank_decoder* dec, int table_bits);

// The rank of the code at the top of the 32-bit `window` (most significant
// bit first, bits past the input 0), and its length in *len. Only the
// one-symbol code has a bit string that is no code (its code is 0, and 1
// ranks 1): a rank of num_codes or more is damage for the caller to report.
inline uint32_t huff_rank_of(uint64_t window, const huff_rank_decoder& dec, unsigned* len) {
  const uint32_t entry = dec.table[window >> (32 - dec.table_bits)];
  unsigned l = entry & 31;
  if (entry & 32) {
    *len = l;
    return entry >> 6;
  }
  while (window < dec.limit[l]) l++;
  *len = l;
  return dec.first_rank[l] + static_cast<uint32_t>((window >> (32 - l)) - dec.min_code[l]);
}

// The rank of symbol `symbol` (which has a code) of the record `data`.
uint32_t Huffman_Rank_Of_Symbol(const huff_data* data, const huff_rank_decoder& dec, uint32_t symbol);

}  // namespace qv
