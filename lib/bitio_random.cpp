// The random-access bit file: set-up, block moves, seeks and flushes.
#include "lib/bitio_m_random.h"

#include <bit>
#include <cstring>

#include "lib/messages.h"
#include "lib/xmalloc.h"

namespace qv {

namespace {

// A seek flushes what the stream holds, so a failed seek may be a failed
// write; either way a block put anywhere else would corrupt the file.
void write_back(random_bitio_state* bs) {
  if (fseeko(bs->File, static_cast<off_t>(bs->Base), SEEK_SET) != 0 ||
      std::fwrite(bs->Buf, 1, bs->len, bs->File) != bs->len)
    FatalSystemError(1, system_error_number(), bs->name ? bs->name : "",
                     "Unable to write a block of a bit file");
}

// Where the file ends inside the block the rest reads as zeros, as it would
// in a longer file with a hole: the bytes of the block left behind must not
// leak into the file when this block is written back. The end of the file
// only sets its end flag; the error flag is left for the writer's final
// check, since it may tell of a failed write. False when the seek failed.
[[nodiscard]] bool try_load(random_bitio_state* bs) {
  if (fseeko(bs->File, static_cast<off_t>(bs->Base), SEEK_SET) != 0) return false;
  size_t got = std::fread(bs->Buf, 1, bs->len, bs->File);
  if (got < bs->len) std::memset(bs->Buf + got, 0, bs->len - got);
  return true;
}

constexpr const char* kLoadFailed = "Unable to read a block of a bit file";

void load(random_bitio_state* bs) {
  if (!try_load(bs)) FatalSystemError(1, system_error_number(), bs->name ? bs->name : "", "%s", kLoadFailed);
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
  bs->name = nullptr;
  bs->sft = sft;
  bs->len = std::uint32_t(1) << sft;
  bs->Buf = static_cast<std::uint8_t*>(Xmalloc(bs->len));
  if (!bs->Buf) FatalError(1, "Unable to allocate %u bytes for a bit file block", bs->len);
  bs->Base = 0;
  bs->pos = 0;
  bs->Used = 0;
  // The caller does not hold the block until this returns.
  if (!try_load(bs)) {
    Xfree(bs->Buf);
    bs->Buf = nullptr;
    FatalError(1, "%s", kLoadFailed);
  }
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
