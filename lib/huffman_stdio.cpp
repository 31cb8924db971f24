/*
 * Codes one symbol per call on a file stream, through a cursor built over bs.
 */
#include "lib/huffman_stdio.h"

namespace qv {

void BIO_Stdio_Huff_Encode(std::uint32_t val, const std::uint32_t* codes, const std::uint8_t* clens,
                           stdio_bitio_state* bs) {
  StdioBitWriter w(bs);
  huff_encode(w, val, codes, clens);
}

std::uint32_t BIO_Stdio_Huff_Decode(const std::uint32_t* mincodes, std::uint32_t* const* values,
                                    stdio_bitio_state* bs) {
  StdioBitReader r(bs);
  // Peeks widen a bit at a time: a 3-bit code takes three peeks, then one 3-bit skip.
  return huff_decode(r, mincodes, values);
}

}  // namespace qv
