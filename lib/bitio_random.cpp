// The random-access bit file: set-up, block moves, seeks and flushes.
#include "lib/bitio_m_random.h"

#include <bit>
#include <cstring>

#include "lib/messages.h"
#include "lib/xmalloc.h"

namespace qv {

namespace {

void write_back(random_bitio_state* bs) {
  fseeko(bs->File, static_cast<off_t>(bs->Base), SEEK_SET);
  std::fwrite(bs->Buf, 1, bs->len, bs->File);
}

// Where the file ends inside the block the rest reads as zeros, as it would
// in a longer file with a hole: the bytes of the block left behind must not
// leak into the file when this block is written back.
void load(random_bitio_state* bs) {
  fseeko(bs->File, static_cast<off_t>(bs->Base), SEEK_SET);
  size_t got = std::fread(bs->Buf, 1, bs->len, bs->File);
  if (got < bs->len) {
    std::memset(bs->Buf + got, 0, bs->len - got);
    std::clearerr(bs->File);
  }
}

}  // namespace

void random_bitio_next_block(random_bitio_state* bs, bool write_back_first) {
  if (write_back_first) write_back(bs);
  bs->Base += bs->len;
  load(bs);
  bs->pos = 0;
  bs->Used = 0;
}

random_bitio_guard::~random_bitio_guard() {
  if (bs->Buf) {
    Xfree(bs->Buf);
    bs->Buf = nullptr;
  }
}

void BIO_Random_Start(std::FILE* f, std::uint32_t len, random_bitio_state* bs) {
  std::uint32_t sft = len <= 1 ? 0 : std::bit_width(len - 1);
  bs->File = f;
  bs->sft = sft;
  bs->len = std::uint32_t(1) << sft;
  bs->Buf = static_cast<std::uint8_t*>(Xmalloc(bs->len));
  if (!bs->Buf) FatalError(1, "Unable to allocate %u bytes for a bit file block", bs->len);
  bs->Base = 0;
  load(bs);
  bs->pos = 0;
  bs->Used = 0;
}

void BIO_Random_Done(random_bitio_state* bs) {
  if (bs->Used) write_back(bs);
  bs->Used = 0;
  Xfree(bs->Buf);
  bs->Buf = nullptr;
}

void BIO_Random_Encode_Bit(int bit, random_bitio_state* bs) { RandomBitStream s(bs); s.put_bits(bit != 0, 1); }
int BIO_Random_Decode_Bit(random_bitio_state* bs) { RandomBitStream s(bs); return static_cast<int>(s.get_bits(1)); }

// A position in the last byte of the block, other than its first bit, counts
// as outside it: the block is written back if need be and read again.
void BIO_Random_Seek_LL(qv_ullong pos, random_bitio_state* bs) {
  if (pos / 8 < bs->Base || (pos + 7) / 8 >= bs->Base + bs->len) {
    if (bs->Used) write_back(bs);
    bs->Base = (pos >> (bs->sft + 3)) << bs->sft;
    load(bs);
    bs->pos = static_cast<std::uint32_t>(pos & (qv_ullong(bs->len) * 8 - 1));
    bs->Used = 0;
  } else {
    bs->pos = static_cast<std::uint32_t>(pos - 8 * bs->Base);
  }
}

// The comparisons are made in 64 bits even here, so that positions in the
// last byte below 2^32 bits do not wrap round into the loaded block.
void BIO_Random_Seek(std::uint32_t pos, random_bitio_state* bs) { BIO_Random_Seek_LL(pos, bs); }

std::uint32_t BIO_Random_Tell(random_bitio_state* bs) {
  return static_cast<std::uint32_t>(8 * bs->Base + bs->pos);
}

qv_ullong BIO_Random_Tell_LL(random_bitio_state* bs) { return 8 * bs->Base + bs->pos; }

void BIO_Random_Flush(random_bitio_state* bs) {
  if (bs->Used) {
    write_back(bs);
    bs->Used = 0;
  }
}

}  // namespace qv
