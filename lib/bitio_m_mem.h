// Memory byte stream: codes into and out of a byte buffer of known size.
//
// The state record is the caller's; MemBitWriter and MemBitReader are the
// inline forms: they hold the bits in a 64-bit register while they live and
// put the record back (whole bytes stored, the partial byte in Buff/Btg)
// when they go out of scope. A writer drops the bytes past the capacity
// silently; a reader reports the end of the buffer as "Unexpected EOF".
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "lib/bitio_gen.h"

namespace qv {

struct mem_bitio_state {
  std::uint8_t* Base;     // start of the buffer (kept for seeking)
  std::uint8_t* Pos;      // next byte to store or to load
  std::int32_t Remaining; // bytes that may still be stored or loaded
  std::uint8_t Buff;      // the byte being assembled or consumed
  std::uint8_t Btg;       // bits still free (writing) or unread (reading) in Buff
};

class MemBitWriter {
 public:
  explicit MemBitWriter(mem_bitio_state* bs)
      : bs_(bs), pos_(bs->Pos), remaining_(bs->Remaining),
        acc_(bs->Buff >> bs->Btg), nacc_(8u - bs->Btg) {}
  ~MemBitWriter() { store(); }
  MemBitWriter(const MemBitWriter&) = delete;
  MemBitWriter& operator=(const MemBitWriter&) = delete;

  // Appends the n low bits of v, n <= 64.
  void put_bits(std::uint64_t v, unsigned n) {
    if (n > 56) {
      put_bits(v >> 32, n - 32);
      n = 32;
    }
    acc_ = (acc_ << n) | (v & bitio_detail::low_mask(n));
    nacc_ += n;
    while (nacc_ >= 8) {
      nacc_ -= 8;
      put_byte(static_cast<std::uint8_t>(acc_ >> nacc_));
    }
  }

  // Writes the cursor back into the state record (also done on destruction).
  void store() {
    bs_->Pos = pos_;
    bs_->Remaining = remaining_;
    bs_->Buff = static_cast<std::uint8_t>(acc_ << (8 - nacc_));
    bs_->Btg = static_cast<std::uint8_t>(8 - nacc_);
  }

 private:
  void put_byte(std::uint8_t byte) {
    if (remaining_ > 0) {
      *pos_++ = byte;
      remaining_--;
    }
  }

  mem_bitio_state* bs_;
  std::uint8_t* pos_;
  std::int32_t remaining_;
  std::uint64_t acc_;  // the low nacc_ bits are pending, oldest highest
  unsigned nacc_;      // always < 8 between calls
};

// Holds the next bits in a 64-bit register, refilled without a branch from an
// unaligned 8-byte load while 8 bytes remain (at least 56 bits after a
// refill); near the end of the buffer the bytes are gathered one by one.
// Below its avail_ valid bits the register holds the stream's following bits
// or 0, never anything else, so a refill may OR the same bytes in again.
class MemBitReader {
 public:
  explicit MemBitReader(mem_bitio_state* bs)
      : bs_(bs), p_(bs->Pos), end_(bs->Pos + (bs->Remaining > 0 ? bs->Remaining : 0)),
        window_(bs->Btg ? std::uint64_t(bs->Buff) << (64 - bs->Btg) : 0), avail_(bs->Btg) {}
  ~MemBitReader() { store(); }
  MemBitReader(const MemBitReader&) = delete;
  MemBitReader& operator=(const MemBitReader&) = delete;

  std::uint64_t get_bits(unsigned n) {
    if (avail_ < n) [[unlikely]] {
      refill();
      if (avail_ < n) QV_BITIO_EOF();
    }
    std::uint64_t v = window_ >> 1 >> (63 - n);
    window_ <<= n;
    avail_ -= n;
    return v;
  }

  std::uint64_t skip_zeros() {
    refill();
    std::uint64_t zeros = 0;
    unsigned z = bitio_detail::leading_zeros(window_);
    while (z >= avail_) [[unlikely]] {  // a run longer than the register
      if (avail_ == 0) QV_BITIO_EOF();
      zeros += avail_;
      window_ <<= avail_;
      avail_ = 0;
      refill();
      z = bitio_detail::leading_zeros(window_);
    }
    window_ <<= z + 1;  // z + 1 <= avail_ <= 63
    avail_ -= z + 1;
    return zeros + z;
  }

  std::uint64_t peek_window(unsigned n) {
    if (avail_ < n) refill();
    return window_;
  }

  std::uint64_t peek_bits(unsigned n) {
    if (avail_ < n) refill();
    return window_ >> 1 >> (63 - n);
  }

  void skip_bits(unsigned n) {
    if (avail_ < n) {
      refill();
      if (avail_ < n) QV_BITIO_EOF();
    }
    window_ <<= n;
    avail_ -= n;
  }

  // Writes the cursor back: the whole bytes still in the register go back to
  // the buffer, the unread bits of the current byte stay in Buff/Btg.
  void store() {
    bs_->Pos = p_ - avail_ / 8;
    bs_->Remaining = static_cast<std::int32_t>(end_ - bs_->Pos);
    bs_->Btg = static_cast<std::uint8_t>(avail_ % 8);
    bs_->Buff = bs_->Btg ? static_cast<std::uint8_t>(window_ >> (64 - bs_->Btg)) : 0;
  }

 private:
  [[gnu::always_inline]] void refill() {
    if (end_ - p_ >= 8) [[likely]] {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
      window_ |= w >> avail_;
      p_ += (63 - avail_) >> 3;
      avail_ |= 56;
    } else {
      Tail t = refill_tail(p_, end_, window_, avail_);
      p_ = t.p;
      window_ = t.window;
      avail_ = t.avail;
    }
  }

  // The last bytes, one at a time. Out of line and by value, so that the
  // cursor itself can live in registers.
  struct Tail {
    std::uint8_t* p;
    std::uint64_t window;
    unsigned avail;
  };
  [[gnu::noinline]] static Tail refill_tail(std::uint8_t* p, std::uint8_t* end, std::uint64_t window,
                                            unsigned avail) {
    while (avail <= 55 && p < end) {
      window |= std::uint64_t(*p++) << (56 - avail);
      avail += 8;
    }
    return {p, window, avail};
  }

  mem_bitio_state* bs_;
  std::uint8_t* p_;  // next byte to load
  std::uint8_t* end_;
  std::uint64_t window_;  // the next avail_ bits, left-aligned
  unsigned avail_;        // at most 63
};

void BIO_Mem_Encode_Start(std::uint8_t* buf, std::int32_t rem, mem_bitio_state* bs);
void BIO_Mem_Encode_Done(mem_bitio_state* bs);
void BIO_Mem_Decode_Start(std::uint8_t* buf, std::int32_t rem, mem_bitio_state* bs);
// Reading continues at bit pos of Base; a position at or past the end of the
// data leaves nothing to read.
void BIO_Mem_Decode_Seek(std::uint32_t pos, mem_bitio_state* bs);

// The codes, one cursor each call; loops over many values keep a cursor
// instead.
inline void BIO_Mem_Unary_Encode(std::uint32_t val, mem_bitio_state* bs, std::uint32_t* bits) { MemBitWriter w(bs); unary_encode(w, val, bits); }
inline std::uint32_t BIO_Mem_Unary_Decode(mem_bitio_state* bs, std::uint32_t* bits) { MemBitReader r(bs); return unary_decode(r, bits); }
inline void BIO_Mem_Binary_Encode(std::uint32_t val, std::uint32_t b, mem_bitio_state* bs, std::uint32_t* bits) { MemBitWriter w(bs); binary_encode(w, val, b, bits); }
inline std::uint32_t BIO_Mem_Binary_Decode(std::uint32_t b, mem_bitio_state* bs, std::uint32_t* bits) { MemBitReader r(bs); return binary_decode(r, b, bits); }
inline void BIO_Mem_Gamma_Encode(std::uint32_t val, mem_bitio_state* bs, std::uint32_t* bits) { MemBitWriter w(bs); gamma_encode(w, val, bits); }
inline std::uint32_t BIO_Mem_Gamma_Decode(mem_bitio_state* bs, std::uint32_t* bits) { MemBitReader r(bs); return gamma_decode(r, bits); }
inline void BIO_Mem_Delta_Encode(std::uint32_t val, mem_bitio_state* bs, std::uint32_t* bits) { MemBitWriter w(bs); delta_encode(w, val, bits); }
inline std::uint32_t BIO_Mem_Delta_Decode(mem_bitio_state* bs, std::uint32_t* bits) { MemBitReader r(bs); return delta_decode(r, bits); }
inline void BIO_Mem_Elias_Encode(std::uint32_t val, std::uint32_t b, double s, mem_bitio_state* bs, std::uint32_t* bits) { MemBitWriter w(bs); elias_encode(w, val, b, s, bits); }
inline std::uint32_t BIO_Mem_Elias_Decode(std::uint32_t b, double s, mem_bitio_state* bs, std::uint32_t* bits) { MemBitReader r(bs); return elias_decode(r, b, s, bits); }
inline void BIO_Mem_Bblock_Encode(std::uint32_t val, std::uint32_t b, mem_bitio_state* bs, std::uint32_t* bits) { MemBitWriter w(bs); bblock_encode(w, val, b, bits); }
inline std::uint32_t BIO_Mem_Bblock_Decode(std::uint32_t b, mem_bitio_state* bs, std::uint32_t* bits) { MemBitReader r(bs); return bblock_decode(r, b, bits); }

}  // namespace qv
