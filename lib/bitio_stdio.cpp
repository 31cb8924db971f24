// The file stream: set-up, end, single bits and seeks.
#include "lib/bitio_m_stdio.h"

namespace qv {

void BIO_Stdio_Encode_Start(std::FILE* f, stdio_bitio_state* bs) { *bs = {f, 0, 8}; }

void BIO_Stdio_Encode_Done(stdio_bitio_state* bs) {
  if (bs->Btg != 8) putc(bs->Buff, bs->File);
}

void BIO_Stdio_Decode_Start(std::FILE* f, stdio_bitio_state* bs) { *bs = {f, 0, 0}; }

void BIO_Stdio_Encode_Bit(int bit, stdio_bitio_state* bs) { StdioBitWriter w(bs); w.put_bits(bit != 0, 1); }
int BIO_Stdio_Decode_Bit(stdio_bitio_state* bs) { StdioBitReader r(bs); return static_cast<int>(r.get_bits(1)); }

// A position past the end of the file leaves no byte in Buff, so that the
// next read reports the end of data instead of decoding the EOF marker.
void BIO_Stdio_Decode_Seek(std::uint64_t pos, stdio_bitio_state* bs) {
  fseeko(bs->File, static_cast<off_t>(pos / 8), SEEK_SET);
  int c = getc(bs->File);
  if (c == EOF) {
    bs->Buff = 0;
    bs->Btg = 0;
    return;
  }
  bs->Buff = static_cast<std::uint8_t>(c);
  bs->Btg = static_cast<std::uint8_t>(8 - pos % 8);
}

}  // namespace qv
