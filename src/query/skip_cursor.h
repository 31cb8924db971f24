// A cursor over one inverted list that decodes a block of postings at a
// time and, through the list's skips (src/invert/skip_file.h), moves to any
// later block without decoding the ones between. Before it decodes a block
// it can say what the block holds at most: its last document and its bound
// on f_dt / W_d.
//
// A list of a block's postings or fewer has no skips: it is decoded whole
// when the cursor is made, and is its own single block, whose bound is
// computed then from the document lengths (as the skip file's writer
// computes bounds) or +infinity without them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "lib/xmalloc.h"
#include "src/invert/inverted_file.h"
#include "src/invert/skip_file.h"

namespace qv {

class SkipCursor {
 public:
  // The document number past every list.
  static constexpr uint32_t END = std::numeric_limits<uint32_t>::max();

  // `reader` is at the start of a list of `f` postings in `bytes`, which
  // the cursor keeps; `skips` are its blocks, or null for a list without
  // any. `lengths` (W_d at entry d - 1) may be null.
  SkipCursor(XBuffer<unsigned char>&& bytes, const InvfListReader& reader, uint32_t f, uint32_t block,
             const ListSkips* skips, const float* lengths, const char* path)
      : bytes_(std::move(bytes)), reader_(reader), f_(f), block_(block), path_(path) {
    if (skips) {
      blocks_ = skips->blocks;
      count_ = skips->count;
      bound_ = skips->bound;
      docs_.resize(block);
      freqs_.resize(block);
      decode(0);
      return;
    }
    // One block of the whole list.
    docs_.resize(f);
    freqs_.resize(f);
    decode_into(f);
    own_.resize(1);
    own_[0].last_doc = docs_[f - 1];
    own_[0].bit_offset = 0;
    float bound = lengths ? 0.0f : std::numeric_limits<float>::infinity();
    if (lengths) {
      for (uint32_t i = 0; i < f; i++) {
        const float length = lengths[docs_[i] - 1];
        if (length > 0.0f) bound = std::max(bound, float_at_least(static_cast<double>(freqs_[i]) / length));
      }
    }
    own_[0].bound = bound;
    blocks_ = own_.data();
    count_ = 1;
    bound_ = bound;
    current_ = 0;
    n_ = f;
    pos_ = 0;
    doc_ = docs_[0];
  }
  // A move keeps blocks_ valid: own_'s storage moves with it.
  SkipCursor(SkipCursor&&) = default;

  uint32_t doc() const { return doc_; }
  uint32_t freq() const { return freqs_[pos_]; }
  // The largest f_dt / W_d of the list.
  float list_bound() const { return bound_; }

  // Moves the block pointer (not the decoder) to the block that would hold
  // `target`, at or after the current one; false when the list has no
  // document at or after `target`.
  bool shallow(uint32_t target) {
    if (shallow_ < current_) shallow_ = current_;
    while (shallow_ < count_ && blocks_[shallow_].last_doc < target) shallow_++;
    return shallow_ < count_;
  }
  // The block that shallow() found: its bound and its last document.
  float block_bound() const { return blocks_[shallow_].bound; }
  uint32_t block_last() const { return blocks_[shallow_].last_doc; }

  // The next posting; doc() is END past the last.
  void next() {
    if (++pos_ < n_) {
      doc_ = docs_[pos_];
      return;
    }
    if (current_ + 1 >= count_) {
      doc_ = END;
      pos_ = 0;
      return;
    }
    decode(current_ + 1);
  }

  // The first posting at or after `target`; doc() is END when there is none.
  void next_geq(uint32_t target) {
    if (doc_ >= target) return;
    if (!shallow(target)) {
      doc_ = END;
      pos_ = 0;
      return;
    }
    if (shallow_ != current_) decode(shallow_);
    // The block's last document is at least target, so the scan stops in it.
    while (docs_[pos_] < target) pos_++;
    doc_ = docs_[pos_];
  }

 private:
  void decode(uint32_t b) {
    if (b != next_block_) {
      const uint32_t before = b == 0 ? 0 : blocks_[b - 1].last_doc;
      reader_.resume(blocks_[b].bit_offset, before, f_ - b * block_);
    }
    const uint32_t n = std::min(block_, f_ - b * block_);
    decode_into(n);
    if (docs_[n - 1] != blocks_[b].last_doc) [[unlikely]] damaged();
    current_ = b;
    next_block_ = b + 1;
    n_ = n;
    pos_ = 0;
    doc_ = docs_[0];
  }

  void decode_into(uint32_t n) {
    uint32_t* docs = docs_.data();
    uint32_t* freqs = freqs_.data();
    for (uint32_t i = 0; i < n; i++)
      if (!reader_.next(&docs[i], &freqs[i])) [[unlikely]] damaged();
  }

  [[noreturn, gnu::cold]] void damaged() const;

  XBuffer<unsigned char> bytes_;
  InvfListReader reader_;
  uint32_t f_;
  uint32_t block_;
  const char* path_;
  const SkipBlock* blocks_ = nullptr;
  uint32_t count_ = 0;
  float bound_ = 0;
  std::vector<SkipBlock> own_;  // the single block of a list without skips
  std::vector<uint32_t> docs_, freqs_;
  uint32_t current_ = 0;     // the decoded block
  uint32_t next_block_ = 0;  // the block the reader stands at
  uint32_t shallow_ = 0;
  uint32_t n_ = 0;           // postings of the decoded block
  uint32_t pos_ = 0;
  uint32_t doc_ = END;
};

}  // namespace qv
