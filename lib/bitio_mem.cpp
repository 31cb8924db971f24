// The codes on the memory byte stream.
#include "lib/bitio_m_mem.h"

namespace qv {

void BIO_Mem_Encode_Start(std::uint8_t* buf, std::int32_t rem, mem_bitio_state* bs) {
  *bs = {buf, buf, rem, 0, 8};
}

void BIO_Mem_Encode_Done(mem_bitio_state* bs) {
  if (bs->Btg != 8 && bs->Remaining > 0) *bs->Pos = bs->Buff;
}

void BIO_Mem_Decode_Start(std::uint8_t* buf, std::int32_t rem, mem_bitio_state* bs) {
  *bs = {buf, buf, rem, 0, 0};
}

// The end of the data, Pos + Remaining, stays where it was, so that reading
// after the seek still stops at the end of the buffer.
void BIO_Mem_Decode_Seek(std::uint32_t pos, mem_bitio_state* bs) {
  std::uint8_t* end = bs->Pos + (bs->Remaining > 0 ? bs->Remaining : 0);
  if (pos / 8 >= static_cast<std::uint64_t>(end - bs->Base)) {
    bs->Pos = end;
    bs->Remaining = 0;
    bs->Buff = 0;
    bs->Btg = 0;
    return;
  }
  bs->Buff = bs->Base[pos / 8];
  bs->Pos = bs->Base + pos / 8 + 1;
  bs->Remaining = static_cast<std::int32_t>(end - bs->Pos);
  bs->Btg = static_cast<std::uint8_t>(8 - pos % 8);
}

void BIO_Mem_Unary_Encode(std::uint32_t val, mem_bitio_state* bs, std::uint32_t* bits) { MemBitWriter w(bs); unary_encode(w, val, bits); }
std::uint32_t BIO_Mem_Unary_Decode(mem_bitio_state* bs, std::uint32_t* bits) { MemBitReader r(bs); return unary_decode(r, bits); }
void BIO_Mem_Binary_Encode(std::uint32_t val, std::uint32_t b, mem_bitio_state* bs, std::uint32_t* bits) { MemBitWriter w(bs); binary_encode(w, val, b, bits); }
std::uint32_t BIO_Mem_Binary_Decode(std::uint32_t b, mem_bitio_state* bs, std::uint32_t* bits) { MemBitReader r(bs); return binary_decode(r, b, bits); }
void BIO_Mem_Gamma_Encode(std::uint32_t val, mem_bitio_state* bs, std::uint32_t* bits) { MemBitWriter w(bs); gamma_encode(w, val, bits); }
std::uint32_t BIO_Mem_Gamma_Decode(mem_bitio_state* bs, std::uint32_t* bits) { MemBitReader r(bs); return gamma_decode(r, bits); }
void BIO_Mem_Delta_Encode(std::uint32_t val, mem_bitio_state* bs, std::uint32_t* bits) { MemBitWriter w(bs); delta_encode(w, val, bits); }
std::uint32_t BIO_Mem_Delta_Decode(mem_bitio_state* bs, std::uint32_t* bits) { MemBitReader r(bs); return delta_decode(r, bits); }
void BIO_Mem_Elias_Encode(std::uint32_t val, std::uint32_t b, double s, mem_bitio_state* bs, std::uint32_t* bits) { MemBitWriter w(bs); elias_encode(w, val, b, s, bits); }
std::uint32_t BIO_Mem_Elias_Decode(std::uint32_t b, double s, mem_bitio_state* bs, std::uint32_t* bits) { MemBitReader r(bs); return elias_decode(r, b, s, bits); }
void BIO_Mem_Bblock_Encode(std::uint32_t val, std::uint32_t b, mem_bitio_state* bs, std::uint32_t* bits) { MemBitWriter w(bs); bblock_encode(w, val, b, bits); }
std::uint32_t BIO_Mem_Bblock_Decode(std::uint32_t b, mem_bitio_state* bs, std::uint32_t* bits) { MemBitReader r(bs); return bblock_decode(r, b, bits); }

}  // namespace qv
