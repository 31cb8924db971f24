// Huffman symbols on the memory byte stream.
#pragma once

#include <cstdint>

#include "lib/bitio_m_mem.h"
#include "lib/huffman.h"

namespace qv {

// Appends the code of symbol val; past the buffer's capacity bytes are
// dropped silently, as by every memory byte stream writer.
void BIO_Mem_Huff_Encode(std::uint32_t val, const std::uint32_t* codes, const std::uint8_t* clens,
                         mem_bitio_state* bs);
// Reads one code; "Unexpected EOF" when the buffer ends inside it.
std::uint32_t BIO_Mem_Huff_Decode(const std::uint32_t* mincodes, std::uint32_t* const* values,
                                  mem_bitio_state* bs);
// The same through a decoder's lookup table.
std::uint32_t BIO_Mem_Huff_Decode_Table(const huff_decoder* dec, mem_bitio_state* bs);

}  // namespace qv
