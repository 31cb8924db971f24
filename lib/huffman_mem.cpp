/*
 * Runs the shared coding templates on a memory stream, one symbol per call, each call building its
 * own cursor over bs.
 */
#include "lib/huffman_mem.h"

namespace qv {

void BIO_Mem_Huff_Encode(std::uint32_t val, const std::uint32_t* codes, const std::uint8_t* clens,
                         mem_bitio_state* bs) {
  MemBitWriter w(bs);
  huff_encode(w, val, codes, clens);
}

std::uint32_t BIO_Mem_Huff_Decode(const std::uint32_t* mincodes, std::uint32_t* const* values,
                                  mem_bitio_state* bs) {
  MemBitReader r(bs);
  return huff_decode(r, mincodes, values);
}

std::uint32_t BIO_Mem_Huff_Decode_Table(const huff_decoder* dec, mem_bitio_state* bs) {
  MemBitReader r(bs);
  // Peeks 32 bits even for a 1-bit code, but consumes only the code's length.
  return huff_decode(r, *dec);
}

}  // namespace qv
