// Memory byte stream: codes into and out of a byte buffer of known size.
//
// The state record is the caller's; MemBitWriter and MemBitReader are the
// inline forms: they hold the bits in a 64-bit register while they live and
// put the record back (whole bytes stored, the partial byte in Buff/Btg)
// when they go out of scope. A writer drops the bytes past the capacity
// silently; a reader reports the end of the buffer as "Unexpected EOF".
#pragma once

#include <bit>
#include <cstddef>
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

// Holds up to 64 pending bits in a register, left-aligned, and stores them
// as one unaligned 8-byte word once they fill it, while 8 bytes of capacity
// remain; only whole bytes are ever stored, so no byte past the code is
// touched.
class MemBitWriter {
 public:
  explicit MemBitWriter(mem_bitio_state* bs)
      : bs_(bs), pos_(bs->Pos), remaining_(bs->Remaining),
        acc_(std::uint64_t(bs->Buff >> bs->Btg) << 56 << bs->Btg), room_(56u + bs->Btg) {}
  ~MemBitWriter() { store(); }
  MemBitWriter(const MemBitWriter&) = delete;
  MemBitWriter& operator=(const MemBitWriter&) = delete;

  // Appends the n low bits of v, n <= 64.
  void put_bits(std::uint64_t v, unsigned n) {
    v &= bitio_detail::low_mask(n);
    if (n < room_) [[likely]] {
      room_ -= n;
      acc_ |= v << 1 << (room_ - 1);  // room_ may be 64 when n is 0
      return;
    }
    const unsigned rest = n - room_;  // < 64, since room_ >= 1
    acc_ |= v >> rest;
    put_word(acc_);
    acc_ = rest ? v << (64 - rest) : 0;
    room_ = 64 - rest;
  }

  // Writes the cursor back into the state record (also done on destruction);
  // the whole bytes pending are stored, the partial one goes to Buff/Btg.
  void store() {
    if (room_ <= 56 && remaining_ >= 8) [[likely]] {
      // The whole pending bytes at once: the word's other bytes are zeros
      // that the next codes overwrite, and they stay inside the buffer.
      const unsigned whole = (64 - room_) / 8;
      bitio_detail::store_word_be(pos_, acc_);
      pos_ += whole;
      remaining_ -= static_cast<std::int32_t>(whole);
      acc_ <<= 8 * whole;  // whole <= 7: at least one bit of room is left
      room_ += 8 * whole;
    }
    for (; room_ <= 56; room_ += 8) {
      put_byte(static_cast<std::uint8_t>(acc_ >> 56));
      acc_ <<= 8;
    }
    bs_->Pos = pos_;
    bs_->Remaining = remaining_;
    bs_->Buff = static_cast<std::uint8_t>(acc_ >> 56);
    bs_->Btg = static_cast<std::uint8_t>(room_ - 56);
  }

 private:
  void put_word(std::uint64_t w) {
    if (remaining_ >= 8) [[likely]] {
      bitio_detail::store_word_be(pos_, w);
      pos_ += 8;
      remaining_ -= 8;
      return;
    }
    for (int i = 0; i < 8; i++, w <<= 8) put_byte(static_cast<std::uint8_t>(w >> 56));
  }
  void put_byte(std::uint8_t byte) {
    if (remaining_ > 0) {
      *pos_++ = byte;
      remaining_--;
    }
  }

  mem_bitio_state* bs_;
  std::uint8_t* pos_;
  std::int32_t remaining_;
  std::uint64_t acc_;  // the pending bits from the top, 0 below them
  unsigned room_;      // free bits of acc_, 1 to 64
};

// Reads the bytes [p, end) of memory through a 64-bit register, refilled
// without a branch from an unaligned 8-byte load while 8 bytes remain (at
// least 56 bits after a refill); near the end the bytes are gathered one by
// one. Below its avail_ valid bits the register holds the stream's
// following bits or 0, never anything else, so a refill may OR the same
// bytes in again. `End` says what happens when a read needs more bits than
// remain (lib/bitio_gen.h). A cursor holds no state record and may be
// copied; MemBitReader is the one over a record.
template <typename End = EndIsFatal>
class MemBitCursor {
 public:
  static constexpr bool kZerosPastEnd = reads_zeros_past_end<End>;

  // The primitives are inlined into every code: a call per code is what a
  // list's decoding would otherwise cost most.
  MemBitCursor(const std::uint8_t* p, std::size_t bytes, End end = End())
      : p_(p), end_(p + bytes), window_(0), avail_(0), at_end_(end) {}

  [[gnu::always_inline]] std::uint64_t get_bits(unsigned n) {
    if (avail_ < n) [[unlikely]] {
      refill();
      if (avail_ < n) return get_past_end(n);
    }
    std::uint64_t v = window_ >> 1 >> (63 - n);
    window_ <<= n;
    avail_ -= n;
    return v;
  }

  [[gnu::always_inline]] std::uint64_t skip_zeros() {
    refill();
    std::uint64_t zeros = 0;
    unsigned z = bitio_detail::leading_zeros(window_);
    while (z >= avail_) [[unlikely]] {  // a run longer than the register
      if (avail_ == 0) {
        if constexpr (kZerosPastEnd) {
          past_end_ += 1;
          return zeros;
        } else {
          QV_BITIO_END(at_end_);
        }
      }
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

  [[gnu::always_inline]] std::uint64_t peek_window(unsigned n) {
    if (avail_ < n) refill();
    return window_;
  }

  [[gnu::always_inline]] std::uint64_t peek_bits(unsigned n) {
    if (avail_ < n) refill();
    return window_ >> 1 >> (63 - n);
  }

  [[gnu::always_inline]] void skip_bits(unsigned n) {
    if (avail_ < n) {
      refill();
      if (avail_ < n) {
        get_past_end(n);
        return;
      }
    }
    window_ <<= n;
    avail_ -= n;
  }

  // Bits not yet read before the end of the data.
  std::uint64_t bits_left() const { return avail_ + 8 * static_cast<std::uint64_t>(end_ - p_); }

  // Bits read since `start`, the first byte the cursor was given (reads past
  // the end included).
  std::uint64_t tell(const std::uint8_t* start) const {
    return 8 * static_cast<std::uint64_t>(p_ - start) - avail_ + past_end_;
  }

 protected:
  [[gnu::always_inline]] void refill() {
    if (end_ - p_ >= 8) [[likely]] {
      window_ |= bitio_detail::load_word_be(p_) >> avail_;
      p_ += (63 - avail_) >> 3;
      avail_ |= 56;
    } else {
      Tail t = refill_tail(p_, end_, window_, avail_);
      p_ = t.p;
      window_ = t.window;
      avail_ = t.avail;
    }
  }

  // A read of n bits when fewer remain (all of them in the register, the
  // bits below them 0): the end policy's.
  std::uint64_t get_past_end(unsigned n) {
    if constexpr (kZerosPastEnd) {
      std::uint64_t v = window_ >> 1 >> (63 - n);
      past_end_ += n - avail_;
      window_ = 0;
      avail_ = 0;
      return v;
    } else {
      QV_BITIO_END(at_end_);
    }
  }

  // The last bytes, one at a time. Out of line and by value, so that the
  // cursor itself can live in registers.
  struct Tail {
    const std::uint8_t* p;
    std::uint64_t window;
    unsigned avail;
  };
  [[gnu::noinline]] static Tail refill_tail(const std::uint8_t* p, const std::uint8_t* end,
                                            std::uint64_t window, unsigned avail) {
    while (avail <= 55 && p < end) {
      window |= std::uint64_t(*p++) << (56 - avail);
      avail += 8;
    }
    return {p, window, avail};
  }

  const std::uint8_t* p_;  // next byte to load
  const std::uint8_t* end_;
  std::uint64_t window_;  // the next avail_ bits, left-aligned
  unsigned avail_;        // at most 63
  [[no_unique_address]] End at_end_;
  std::uint64_t past_end_ = 0;  // bits read past the end (EndReadsZeros)
};

// The cursor over a state record: loads the record on construction and
// writes it back when it goes out of scope.
template <typename End = EndIsFatal>
class BasicMemBitReader : public MemBitCursor<End> {
  using Cursor = MemBitCursor<End>;

 public:
  explicit BasicMemBitReader(mem_bitio_state* bs, End end = End())
      : Cursor(bs->Pos, bs->Remaining > 0 ? static_cast<std::size_t>(bs->Remaining) : 0, end), bs_(bs) {
    this->window_ = bs->Btg ? std::uint64_t(bs->Buff) << (64 - bs->Btg) : 0;
    this->avail_ = bs->Btg;
  }
  ~BasicMemBitReader() { store(); }
  BasicMemBitReader(const BasicMemBitReader&) = delete;
  BasicMemBitReader& operator=(const BasicMemBitReader&) = delete;

  // Writes the cursor back: the whole bytes still in the register go back to
  // the buffer, the unread bits of the current byte stay in Buff/Btg.
  void store() {
    bs_->Pos = const_cast<std::uint8_t*>(this->p_) - this->avail_ / 8;
    bs_->Remaining = static_cast<std::int32_t>(this->end_ - bs_->Pos);
    bs_->Btg = static_cast<std::uint8_t>(this->avail_ % 8);
    bs_->Buff = bs_->Btg ? static_cast<std::uint8_t>(this->window_ >> (64 - bs_->Btg)) : 0;
  }

 private:
  mem_bitio_state* bs_;
};

using MemBitReader = BasicMemBitReader<EndIsFatal>;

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
