// Random-access bit file: codes at any bit position of a file, through one
// block of it held in memory.
//
// The block (len bytes, a power of two) is the only copy of the bytes it
// holds; it is written back whole when it is left, flushed or finished, so
// a file written this way ends on a block boundary. Reading and writing may
// be mixed on one state. There is no end-of-data check: past the end of the
// file a reader sees whatever the block buffer holds. Byte offsets are 64-bit,
// so files beyond 4 GB work through the _LL operations.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/bitio_gen.h"
#include "lib/longlong.h"

namespace qv {

struct random_bitio_state {
  std::FILE* File;      // opened by the caller for reading, or reading and writing
  std::uint8_t* Buf;    // the block, len bytes
  qv_ullong Base;       // file byte offset of Buf[0], a multiple of len
  std::uint32_t Used;   // nonzero when the block differs from the file
  std::uint32_t pos;    // next bit within the block, 0 .. 8 len
  std::uint32_t len;    // block length in bytes, a power of two
  std::uint32_t sft;    // log2 of len
  const char* name = nullptr;  // the file's path for messages, when the caller sets it
};

// Leaves the block (written back first if `write_back`) for the next one.
void random_bitio_next_block(random_bitio_state* bs, bool write_back);

// Reads and writes at the current position; block changes happen inside a
// code when it crosses a block boundary.
class RandomBitStream {
 public:
  explicit RandomBitStream(random_bitio_state* bs)
      : bs_(bs), buf_(bs->Buf), pos_(bs->pos), limit_(std::uint64_t(bs->len) * 8), used_(bs->Used) {}
  ~RandomBitStream() { store(); }
  RandomBitStream(const RandomBitStream&) = delete;
  RandomBitStream& operator=(const RandomBitStream&) = delete;

  void put_bits(std::uint64_t v, unsigned n) {
    if (n == 0) return;
    if (n <= 57 && pos_ + 64 <= limit_) [[likely]] {
      unsigned shift = 64 - static_cast<unsigned>(pos_ & 7) - n;
      std::uint64_t mask = bitio_detail::low_mask(n) << shift;
      std::uint8_t* p = buf_ + (pos_ >> 3);
      store_word(p, (load_word(p) & ~mask) | ((v << shift) & mask));
      pos_ += n;
      used_ = 1;
      return;
    }
    // A block exhausted by reading is left before writing into it.
    if (pos_ == limit_) next_block();
    for (;;) {
      std::uint64_t room = limit_ - pos_;
      unsigned take = n < room ? n : static_cast<unsigned>(room);
      n -= take;
      bitio_detail::store_bits_at(buf_, pos_, v >> n, take);
      pos_ += take;
      used_ = 1;
      if (pos_ == limit_) next_block();
      if (n == 0) return;
    }
  }

  std::uint64_t get_bits(unsigned n) {
    if (pos_ + 64 <= limit_) [[likely]] {
      std::uint64_t w = load_word(buf_ + (pos_ >> 3)) << (pos_ & 7);
      pos_ += n;
      return w >> 1 >> (63 - n);
    }
    std::uint64_t v = 0;
    while (n > 0) {
      if (pos_ == limit_) next_block();
      std::uint64_t room = limit_ - pos_;
      unsigned take = n < room ? n : static_cast<unsigned>(room);
      v = (v << take) | bitio_detail::load_bits_at(buf_, pos_, take);
      pos_ += take;
      n -= take;
    }
    return v;
  }

  std::uint64_t skip_zeros() {
    if (pos_ + 64 <= limit_) [[likely]] {
      std::uint64_t w = load_word(buf_ + (pos_ >> 3)) << (pos_ & 7);
      if (w != 0) {
        unsigned z = bitio_detail::leading_zeros(w);
        pos_ += z + 1;
        return z;
      }
    }
    std::uint64_t zeros = 0;
    for (;;) {
      if (pos_ == limit_) next_block();
      std::uint64_t one = bitio_detail::find_one_at(buf_, pos_, limit_);
      zeros += one - pos_;
      if (one < limit_) {
        pos_ = one + 1;
        return zeros;
      }
      pos_ = limit_;
    }
  }

  void store() {
    bs_->pos = static_cast<std::uint32_t>(pos_);
    bs_->Used = used_;
  }

 private:
  // While 8 bytes of the block lie ahead, bits go through one unaligned
  // 8-byte word, most significant byte first.
  static std::uint64_t load_word(const std::uint8_t* p) { return bitio_detail::load_word_be(p); }
  static void store_word(std::uint8_t* p, std::uint64_t w) { bitio_detail::store_word_be(p, w); }

  void next_block() {
    store();
    random_bitio_next_block(bs_, used_ != 0);
    pos_ = 0;
    used_ = 0;
  }

  random_bitio_state* bs_;
  std::uint8_t* buf_;
  std::uint64_t pos_;
  std::uint64_t limit_;  // bits in the block
  std::uint32_t used_;
};

// Frees the block of a state that a fatal error kept from its Done; writes
// nothing.
struct random_bitio_guard {
  random_bitio_state* bs;
  ~random_bitio_guard();
};

// len is rounded up to a power of two (at least 1); the first block is read.
void BIO_Random_Start(std::FILE* f, std::uint32_t len, random_bitio_state* bs);
void BIO_Random_Done(random_bitio_state* bs);
void BIO_Random_Encode_Bit(int bit, random_bitio_state* bs);
int BIO_Random_Decode_Bit(random_bitio_state* bs);
void BIO_Random_Seek(std::uint32_t pos, random_bitio_state* bs);
void BIO_Random_Seek_LL(qv_ullong pos, random_bitio_state* bs);
std::uint32_t BIO_Random_Tell(random_bitio_state* bs);
qv_ullong BIO_Random_Tell_LL(random_bitio_state* bs);
void BIO_Random_Flush(random_bitio_state* bs);

// The codes, one cursor each call; loops over many values keep a cursor
// instead.
inline void BIO_Random_Unary_Encode(std::uint32_t val, random_bitio_state* bs, std::uint32_t* bits) { RandomBitStream s(bs); unary_encode(s, val, bits); }
inline std::uint32_t BIO_Random_Unary_Decode(random_bitio_state* bs, std::uint32_t* bits) { RandomBitStream s(bs); return unary_decode(s, bits); }
inline void BIO_Random_Binary_Encode(std::uint32_t val, std::uint32_t b, random_bitio_state* bs, std::uint32_t* bits) { RandomBitStream s(bs); binary_encode(s, val, b, bits); }
inline std::uint32_t BIO_Random_Binary_Decode(std::uint32_t b, random_bitio_state* bs, std::uint32_t* bits) { RandomBitStream s(bs); return binary_decode(s, b, bits); }
inline void BIO_Random_Gamma_Encode(std::uint32_t val, random_bitio_state* bs, std::uint32_t* bits) { RandomBitStream s(bs); gamma_encode(s, val, bits); }
inline std::uint32_t BIO_Random_Gamma_Decode(random_bitio_state* bs, std::uint32_t* bits) { RandomBitStream s(bs); return gamma_decode(s, bits); }
inline void BIO_Random_Delta_Encode(std::uint32_t val, random_bitio_state* bs, std::uint32_t* bits) { RandomBitStream s(bs); delta_encode(s, val, bits); }
inline std::uint32_t BIO_Random_Delta_Decode(random_bitio_state* bs, std::uint32_t* bits) { RandomBitStream s(bs); return delta_decode(s, bits); }
inline void BIO_Random_Elias_Encode(std::uint32_t val, std::uint32_t b, double s_, random_bitio_state* bs, std::uint32_t* bits) { RandomBitStream s(bs); elias_encode(s, val, b, s_, bits); }
inline std::uint32_t BIO_Random_Elias_Decode(std::uint32_t b, double s_, random_bitio_state* bs, std::uint32_t* bits) { RandomBitStream s(bs); return elias_decode(s, b, s_, bits); }
inline void BIO_Random_Bblock_Encode(std::uint32_t val, std::uint32_t b, random_bitio_state* bs, std::uint32_t* bits) { RandomBitStream s(bs); bblock_encode(s, val, b, bits); }
inline std::uint32_t BIO_Random_Bblock_Decode(std::uint32_t b, random_bitio_state* bs, std::uint32_t* bits) { RandomBitStream s(bs); return bblock_decode(s, b, bits); }

}  // namespace qv
