// Huffman symbols on the file stream.
#pragma once

#include <cstdint>

#include "lib/bitio_m_stdio.h"
#include "lib/huffman.h"

namespace qv {

// Appends the code of symbol val.
void BIO_Stdio_Huff_Encode(std::uint32_t val, const std::uint32_t* codes, const std::uint8_t* clens,
                           stdio_bitio_state* bs);
// Reads one code; "Unexpected EOF" when the file ends inside it.
std::uint32_t BIO_Stdio_Huff_Decode(const std::uint32_t* mincodes, std::uint32_t* const* values,
                                    stdio_bitio_state* bs);

}  // namespace qv
