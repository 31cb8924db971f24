// The memory byte stream: set-up, end and seeks.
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

}  // namespace qv
