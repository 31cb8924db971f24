// File stream: codes written to and read from a standard stream in order.
//
// The readers fetch bytes only as the bits are needed, so between calls at
// most the current byte is held in Buff/Btg and the file position is just
// past it. Only peek_bits may look further ahead; the reader then steps the
// file back over the bytes it did not use when it is stored (the stream must
// then be seekable, as every collection file is).
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>

#include "lib/bitio_gen.h"

namespace qv {

struct stdio_bitio_state {
  std::FILE* File;    // the open file
  std::uint8_t Buff;  // the byte being assembled or consumed
  std::uint8_t Btg;   // bits still free (writing) or unread (reading) in Buff
};

class StdioBitWriter {
 public:
  explicit StdioBitWriter(stdio_bitio_state* bs)
      : bs_(bs), file_(bs->File), acc_(bs->Buff >> bs->Btg), nacc_(8u - bs->Btg) {}
  ~StdioBitWriter() { store(); }
  StdioBitWriter(const StdioBitWriter&) = delete;
  StdioBitWriter& operator=(const StdioBitWriter&) = delete;

  void put_bits(std::uint64_t v, unsigned n) {
    if (n > 56) {
      put_bits(v >> 32, n - 32);
      n = 32;
    }
    acc_ = (acc_ << n) | (v & bitio_detail::low_mask(n));
    nacc_ += n;
    while (nacc_ >= 8) {
      nacc_ -= 8;
      putc_unlocked(static_cast<std::uint8_t>(acc_ >> nacc_), file_);
    }
  }
  void store() {
    bs_->Buff = static_cast<std::uint8_t>(acc_ << (8 - nacc_));
    bs_->Btg = static_cast<std::uint8_t>(8 - nacc_);
  }

 private:
  stdio_bitio_state* bs_;
  std::FILE* file_;
  std::uint64_t acc_;  // the low nacc_ bits are pending, oldest highest
  unsigned nacc_;      // always < 8 between calls
};

// Reads a standard stream in order, a byte at a time as the bits are
// needed; `End` says what happens when the file ends inside a read
// (lib/bitio_gen.h). A cursor holds no state record and gives no bytes back;
// StdioBitReader is the one over a record.
template <typename End = EndIsFatal>
class StdioBitCursor {
 public:
  explicit StdioBitCursor(std::FILE* f, End end = End()) : file_(f), at_end_(end) {}

  std::uint64_t get_bits(unsigned n) {
    while (avail_ < n)
      if (!fetch()) QV_BITIO_END(at_end_);
    std::uint64_t v = window_ >> 1 >> (63 - n);
    window_ <<= n;
    avail_ -= n;
    return v;
  }
  std::uint64_t skip_zeros() {
    std::uint64_t zeros = 0;
    while (window_ == 0) {
      zeros += avail_;
      avail_ = 0;
      if (!fetch()) QV_BITIO_END(at_end_);
    }
    unsigned z = bitio_detail::leading_zeros(window_);
    window_ = window_ << z << 1;
    avail_ -= z + 1;
    return zeros + z;
  }
  std::uint64_t peek_bits(unsigned n) {
    while (avail_ < n && fetch()) {
    }
    return window_ >> 1 >> (63 - n);
  }
  void skip_bits(unsigned n) {
    while (avail_ < n)
      if (!fetch()) QV_BITIO_END(at_end_);
    window_ <<= n;
    avail_ -= n;
  }

 protected:
  // One more byte into the window (avail_ <= 56); false at the end of the file.
  bool fetch() {
    int c = getc_unlocked(file_);
    if (c == EOF) return false;
    window_ |= std::uint64_t(static_cast<std::uint8_t>(c)) << (56 - avail_);
    avail_ += 8;
    return true;
  }

  std::FILE* file_;
  std::uint64_t window_ = 0;  // the next avail_ bits, left-aligned, 0 below them
  unsigned avail_ = 0;
  [[no_unique_address]] End at_end_;
};

// The cursor over a state record: between calls at most the current byte is
// held in Buff/Btg; bytes that peek_bits fetched beyond it are given back to
// the file (by seeking) when the record is written.
template <typename End = EndIsFatal>
class BasicStdioBitReader : public StdioBitCursor<End> {
 public:
  explicit BasicStdioBitReader(stdio_bitio_state* bs, End end = End())
      : StdioBitCursor<End>(bs->File, end), bs_(bs) {
    this->window_ = bs->Btg ? std::uint64_t(bs->Buff) << (64 - bs->Btg) : 0;
    this->avail_ = bs->Btg;
  }
  ~BasicStdioBitReader() { store(); }
  BasicStdioBitReader(const BasicStdioBitReader&) = delete;
  BasicStdioBitReader& operator=(const BasicStdioBitReader&) = delete;

  void store() {
    unsigned& avail = this->avail_;
    if (avail > 8) {
      unsigned back = avail / 8;
      fseeko(this->file_, -static_cast<off_t>(back), SEEK_CUR);
      avail -= 8 * back;
    }
    bs_->Btg = static_cast<std::uint8_t>(avail);
    bs_->Buff = avail ? static_cast<std::uint8_t>(this->window_ >> (64 - avail)) : 0;
  }

 private:
  stdio_bitio_state* bs_;
};

using StdioBitReader = BasicStdioBitReader<EndIsFatal>;

void BIO_Stdio_Encode_Start(std::FILE* f, stdio_bitio_state* bs);
void BIO_Stdio_Encode_Done(stdio_bitio_state* bs);
void BIO_Stdio_Decode_Start(std::FILE* f, stdio_bitio_state* bs);
void BIO_Stdio_Encode_Bit(int bit, stdio_bitio_state* bs);
int BIO_Stdio_Decode_Bit(stdio_bitio_state* bs);
// Reading continues at bit pos of the file; past its end nothing is left.
void BIO_Stdio_Decode_Seek(std::uint64_t pos, stdio_bitio_state* bs);

// The codes, one cursor each call; loops over many values keep a cursor
// instead.
inline void BIO_Stdio_Unary_Encode(std::uint32_t val, stdio_bitio_state* bs, std::uint32_t* bits) { StdioBitWriter w(bs); unary_encode(w, val, bits); }
inline std::uint32_t BIO_Stdio_Unary_Decode(stdio_bitio_state* bs, std::uint32_t* bits) { StdioBitReader r(bs); return unary_decode(r, bits); }
inline void BIO_Stdio_Binary_Encode(std::uint32_t val, std::uint32_t b, stdio_bitio_state* bs, std::uint32_t* bits) { StdioBitWriter w(bs); binary_encode(w, val, b, bits); }
inline std::uint32_t BIO_Stdio_Binary_Decode(std::uint32_t b, stdio_bitio_state* bs, std::uint32_t* bits) { StdioBitReader r(bs); return binary_decode(r, b, bits); }
inline void BIO_Stdio_Gamma_Encode(std::uint32_t val, stdio_bitio_state* bs, std::uint32_t* bits) { StdioBitWriter w(bs); gamma_encode(w, val, bits); }
inline std::uint32_t BIO_Stdio_Gamma_Decode(stdio_bitio_state* bs, std::uint32_t* bits) { StdioBitReader r(bs); return gamma_decode(r, bits); }
inline void BIO_Stdio_Delta_Encode(std::uint32_t val, stdio_bitio_state* bs, std::uint32_t* bits) { StdioBitWriter w(bs); delta_encode(w, val, bits); }
inline std::uint32_t BIO_Stdio_Delta_Decode(stdio_bitio_state* bs, std::uint32_t* bits) { StdioBitReader r(bs); return delta_decode(r, bits); }
inline void BIO_Stdio_Elias_Encode(std::uint32_t val, std::uint32_t b, double s, stdio_bitio_state* bs, std::uint32_t* bits) { StdioBitWriter w(bs); elias_encode(w, val, b, s, bits); }
inline std::uint32_t BIO_Stdio_Elias_Decode(std::uint32_t b, double s, stdio_bitio_state* bs, std::uint32_t* bits) { StdioBitReader r(bs); return elias_decode(r, b, s, bits); }
inline void BIO_Stdio_Bblock_Encode(std::uint32_t val, std::uint32_t b, stdio_bitio_state* bs, std::uint32_t* bits) { StdioBitWriter w(bs); bblock_encode(w, val, b, bits); }
inline std::uint32_t BIO_Stdio_Bblock_Decode(std::uint32_t b, stdio_bitio_state* bs, std::uint32_t* bits) { StdioBitReader r(bs); return bblock_decode(r, b, bits); }

}  // namespace qv
