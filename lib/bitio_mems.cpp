// The codes on the memory bit-address stream.
#include "lib/bitio_m_mems.h"

namespace qv {

void BIO_Mems_Encode_Start(std::uint8_t* buf, std::uint32_t pos, mems_bitio_state* bs) { *bs = {buf, pos}; }
void BIO_Mems_Encode_Done(mems_bitio_state*) {}
void BIO_Mems_Decode_Start(std::uint8_t* buf, std::uint32_t pos, mems_bitio_state* bs) { *bs = {buf, pos}; }
void BIO_Mems_Encode_Seek(std::uint32_t pos, mems_bitio_state* bs) { bs->pos = pos; }
void BIO_Mems_Decode_Seek(std::uint32_t pos, mems_bitio_state* bs) { bs->pos = pos; }

void BIO_Mems_Unary_Encode(std::uint32_t val, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitWriter w(bs); unary_encode(w, val, bits); }
std::uint32_t BIO_Mems_Unary_Decode(mems_bitio_state* bs, std::uint32_t* bits) { MemsBitReader r(bs); return unary_decode(r, bits); }
void BIO_Mems_Binary_Encode(std::uint32_t val, std::uint32_t b, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitWriter w(bs); binary_encode(w, val, b, bits); }
std::uint32_t BIO_Mems_Binary_Decode(std::uint32_t b, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitReader r(bs); return binary_decode(r, b, bits); }
void BIO_Mems_Gamma_Encode(std::uint32_t val, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitWriter w(bs); gamma_encode(w, val, bits); }
std::uint32_t BIO_Mems_Gamma_Decode(mems_bitio_state* bs, std::uint32_t* bits) { MemsBitReader r(bs); return gamma_decode(r, bits); }
void BIO_Mems_Delta_Encode(std::uint32_t val, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitWriter w(bs); delta_encode(w, val, bits); }
std::uint32_t BIO_Mems_Delta_Decode(mems_bitio_state* bs, std::uint32_t* bits) { MemsBitReader r(bs); return delta_decode(r, bits); }
void BIO_Mems_Elias_Encode(std::uint32_t val, std::uint32_t b, double s, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitWriter w(bs); elias_encode(w, val, b, s, bits); }
std::uint32_t BIO_Mems_Elias_Decode(std::uint32_t b, double s, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitReader r(bs); return elias_decode(r, b, s, bits); }
void BIO_Mems_Bblock_Encode(std::uint32_t val, std::uint32_t b, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitWriter w(bs); bblock_encode(w, val, b, bits); }
std::uint32_t BIO_Mems_Bblock_Decode(std::uint32_t b, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitReader r(bs); return bblock_decode(r, b, bits); }

}  // namespace qv
