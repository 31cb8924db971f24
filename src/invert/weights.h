// Document weights: the files of the weights builder
// (src/invert/weights_build.h) and the quantising of lengths into buckets.
//
// Every value is little-endian (floats 32-bit IEEE, doubles 64-bit); offsets
// count from the end of the magic.
//
// ".weight", magic 'Q','V','W',0:
//   for document d = 1 .. N, the float W_d^2
//
// ".weight.approx", magic 'Q','V','w',0:
//   0   1 byte   bits per bucket number
//   1   double   L, the smallest positive length
//   9   double   B, the ratio between consecutive buckets
//  17   ceil(N * bits / 32) 32-bit words: the bucket numbers, `bits` bits
//       each, packed from bit 0 upward; a number that does not fit in the
//       rest of a word continues at bit 0 of the next
//   Bucket fx holds the lengths w with L * B^fx <= w < L * B^(fx + 1), the
//   top bucket 2^bits - 1 also the largest length; a length of 0 is in
//   bucket 0.
//
// ".text.idx.wgt", magic 'Q','V','t','W':
//   per weight entry, in document (then paragraph) order, the document's
//   start offset in ".text" (32-bit) and its length (float); then the end
//   offset of the text and 0.0. At level 3 a document has one record per
//   paragraph, and an empty document, which has no paragraph, none.
#pragma once

#include <cmath>
#include <cstdint>

namespace qv {

// The geometric scale of ".weight.approx".
struct BucketScale {
  double L;       // smallest positive length
  double log_B;   // ln of the bucket ratio
  uint32_t max;   // the top bucket, 2^bits - 1
};

inline BucketScale make_bucket_scale(double L, double B, uint8_t bits) {
  uint32_t max = bits >= 32 ? UINT32_MAX : (uint32_t{1} << bits) - 1;
  return {L, std::log(B), max};
}

// The bucket of a length. A scale without width (all positive lengths
// equal, or none positive) puts every length in bucket 0, as a length of 0
// always is: the stored L then stands for every document.
inline uint32_t bucket_of(const BucketScale& scale, float wgt) {
  if (wgt == 0) wgt = static_cast<float>(scale.L);
  if (!(scale.log_B > 0)) return 0;
  double fx = std::floor(std::log(wgt / scale.L) / scale.log_B);
  if (!(fx >= 0)) return 0;
  if (fx >= static_cast<double>(scale.max)) return scale.max;
  return static_cast<uint32_t>(fx);
}

// Packs bucket numbers of `bits` bits into 32-bit words, from bit 0 upward.
class BucketPacker {
 public:
  explicit BucketPacker(uint8_t bits) : bits_(bits) {}

  // Adds one number; true when a word has filled (take it with full_word()).
  bool put(uint32_t fx) {
    if (bits_ == 0) return false;
    buf_ |= fx << pos_;
    pos_ += bits_;
    if (pos_ < 32) return false;
    full_ = buf_;
    // The high bits that did not fit start the next word.
    unsigned fitted = bits_ - (pos_ - 32);
    buf_ = pos_ == 32 ? 0 : fx >> fitted;
    pos_ -= 32;
    return true;
  }
  uint32_t full_word() const { return full_; }
  // After the last number: whether a partly filled word remains.
  bool pending() const { return pos_ > 0; }
  uint32_t partial_word() const { return buf_; }

 private:
  uint8_t bits_;
  uint32_t buf_ = 0;
  unsigned pos_ = 0;
  uint32_t full_ = 0;
};

}  // namespace qv
