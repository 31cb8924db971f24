// The memory bit-address stream: set-up and seeks.
#include "lib/bitio_m_mems.h"

namespace qv {

void BIO_Mems_Encode_Start(std::uint8_t* buf, std::uint32_t pos, mems_bitio_state* bs) { *bs = {buf, pos}; }
// Nothing is held back between calls in this record, which is set up from just a buffer and a
// position.
void BIO_Mems_Encode_Done(mems_bitio_state*) {}
void BIO_Mems_Decode_Start(std::uint8_t* buf, std::uint32_t pos, mems_bitio_state* bs) { *bs = {buf, pos}; }
// Only the position changes; the buffer stays the one given at the start.
void BIO_Mems_Encode_Seek(std::uint32_t pos, mems_bitio_state* bs) { bs->pos = pos; }
void BIO_Mems_Decode_Seek(std::uint32_t pos, mems_bitio_state* bs) { bs->pos = pos; }

}  // namespace qv
