// Memory bit-address stream: codes at any bit position of a byte buffer.
//
// Bits are written in place (a 0 clears, a 1 sets), so the buffer need not
// be cleared and bits may be rewritten. There is no end check: the caller
// guarantees that the bits it reads are inside its buffer. Writes touch no
// byte beyond the code's bits. When the caller also gives the buffer's
// length (Bytes), codes are read through one unaligned 8-byte word while 8
// bytes of the buffer lie ahead (byte by byte near the end). Writing
// through a word was measured slower here: a code waits for the word that
// the code before it has just stored.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "lib/bitio_gen.h"

namespace qv {

struct mems_bitio_state {
  std::uint8_t* Base;      // start of the buffer
  std::uint32_t pos;       // index of the next bit, from bit 7 of Base[0]
  std::uint32_t Bytes = 0; // the buffer's length; 0 when not known
};

namespace bitio_detail {

// The first bit whose 8-byte word would pass the end of a buffer of `bytes`
// bytes; 0 (no word at all) when the length is not known.
inline std::uint64_t mems_word_limit(std::uint32_t bytes) {
  return bytes >= 8 ? (std::uint64_t(bytes) - 7) * 8 : 0;
}

}  // namespace bitio_detail

class MemsBitWriter {
 public:
  explicit MemsBitWriter(mems_bitio_state* bs) : bs_(bs), base_(bs->Base), pos_(bs->pos) {}
  ~MemsBitWriter() { store(); }
  MemsBitWriter(const MemsBitWriter&) = delete;
  MemsBitWriter& operator=(const MemsBitWriter&) = delete;

  void put_bits(std::uint64_t v, unsigned n) {
    bitio_detail::store_bits_at(base_, pos_, v, n);
    pos_ += n;
  }
  void store() { bs_->pos = pos_; }

 private:
  mems_bitio_state* bs_;
  std::uint8_t* base_;
  std::uint32_t pos_;
};

class MemsBitReader {
 public:
  explicit MemsBitReader(mems_bitio_state* bs)
      : bs_(bs), base_(bs->Base), pos_(bs->pos),
        word_limit_(bitio_detail::mems_word_limit(bs->Bytes)) {}
  ~MemsBitReader() { store(); }
  MemsBitReader(const MemsBitReader&) = delete;
  MemsBitReader& operator=(const MemsBitReader&) = delete;

  std::uint64_t get_bits(unsigned n) {
    std::uint64_t v;
    if (pos_ < word_limit_) [[likely]] {
      std::uint64_t w = bitio_detail::load_word_be(base_ + (pos_ >> 3)) << (pos_ & 7);
      v = w >> 1 >> (63 - n);
    } else {
      v = bitio_detail::load_bits_at(base_, pos_, n);
    }
    pos_ += n;
    return v;
  }
  std::uint64_t skip_zeros() {
    if (pos_ < word_limit_) [[likely]] {
      std::uint64_t w = bitio_detail::load_word_be(base_ + (pos_ >> 3)) << (pos_ & 7);
      if (w != 0) {
        unsigned z = bitio_detail::leading_zeros(w);
        pos_ += z + 1;
        return z;
      }
    }
    std::uint64_t one = bitio_detail::find_one_at(base_, pos_, ~std::uint64_t(0));
    std::uint64_t zeros = one - pos_;
    pos_ = static_cast<std::uint32_t>(one + 1);
    return zeros;
  }
  void store() { bs_->pos = pos_; }

 private:
  mems_bitio_state* bs_;
  const std::uint8_t* base_;
  std::uint32_t pos_;
  std::uint64_t word_limit_;
};

void BIO_Mems_Encode_Start(std::uint8_t* buf, std::uint32_t pos, mems_bitio_state* bs);
void BIO_Mems_Encode_Done(mems_bitio_state* bs);
void BIO_Mems_Decode_Start(std::uint8_t* buf, std::uint32_t pos, mems_bitio_state* bs);
void BIO_Mems_Encode_Seek(std::uint32_t pos, mems_bitio_state* bs);
void BIO_Mems_Decode_Seek(std::uint32_t pos, mems_bitio_state* bs);

// The codes, one cursor each call; loops over many values keep a cursor
// instead.
inline void BIO_Mems_Unary_Encode(std::uint32_t val, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitWriter w(bs); unary_encode(w, val, bits); }
inline std::uint32_t BIO_Mems_Unary_Decode(mems_bitio_state* bs, std::uint32_t* bits) { MemsBitReader r(bs); return unary_decode(r, bits); }
inline void BIO_Mems_Binary_Encode(std::uint32_t val, std::uint32_t b, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitWriter w(bs); binary_encode(w, val, b, bits); }
inline std::uint32_t BIO_Mems_Binary_Decode(std::uint32_t b, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitReader r(bs); return binary_decode(r, b, bits); }
inline void BIO_Mems_Gamma_Encode(std::uint32_t val, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitWriter w(bs); gamma_encode(w, val, bits); }
inline std::uint32_t BIO_Mems_Gamma_Decode(mems_bitio_state* bs, std::uint32_t* bits) { MemsBitReader r(bs); return gamma_decode(r, bits); }
inline void BIO_Mems_Delta_Encode(std::uint32_t val, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitWriter w(bs); delta_encode(w, val, bits); }
inline std::uint32_t BIO_Mems_Delta_Decode(mems_bitio_state* bs, std::uint32_t* bits) { MemsBitReader r(bs); return delta_decode(r, bits); }
inline void BIO_Mems_Elias_Encode(std::uint32_t val, std::uint32_t b, double s, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitWriter w(bs); elias_encode(w, val, b, s, bits); }
inline std::uint32_t BIO_Mems_Elias_Decode(std::uint32_t b, double s, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitReader r(bs); return elias_decode(r, b, s, bits); }
inline void BIO_Mems_Bblock_Encode(std::uint32_t val, std::uint32_t b, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitWriter w(bs); bblock_encode(w, val, b, bits); }
inline std::uint32_t BIO_Mems_Bblock_Decode(std::uint32_t b, mems_bitio_state* bs, std::uint32_t* bits) { MemsBitReader r(bs); return bblock_decode(r, b, bits); }

}  // namespace qv
