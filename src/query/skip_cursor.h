// A cursor over one inverted list that decodes a posting at a time and,
// through the list's skips (src/invert/skip_file.h), moves to any later
// block without decoding the ones between. Before it decodes a block
// it can say what the block holds at most: its last document, its bound
// on f_dt / W_d, and its largest f_dt and least L_d for BM25.
//
// A list of a block's postings or fewer has no skips: it is read once when
// the cursor is made, and is its own single block, whose bound is computed
// then from the document lengths (as the skip file's writer computes
// bounds) or +infinity without them, and from the documents' index words
// (or none, 0, without them).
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

  // `reader` is at the start of a list of `f` postings, whose bytes must
  // outlive the cursor, or be `bytes`, which the cursor keeps; `skips` are
  // its blocks, or null for a list without any. `lengths` (W_d at entry
  // d - 1) and `words` (L_d at entry d - 1) may be null.
  SkipCursor(XBuffer<unsigned char>&& bytes, const InvfListReader& reader, uint32_t f, uint32_t block,
             const ListSkips* skips, const float* lengths, const uint32_t* words, const char* path)
      : bytes_(std::move(bytes)), reader_(reader), f_(f), block_(block), path_(path) {
    if (skips) {
      blocks_ = skips->blocks;
      count_ = skips->count;
      bound_ = skips->bound;
      max_freq_ = skips->max_freq;
      min_words_ = skips->min_words;
    } else {
      // One block of the whole list, its last document and bound found by
      // reading it once.
      InvfListReader first = reader_;
      float bound = lengths ? 0.0f : std::numeric_limits<float>::infinity();
      uint16_t max_freq = 0, min_words = words ? SKIP_WORDS_MAX : 0;
      uint32_t doc = 0, freq = 0;
      for (uint32_t i = 0; i < f; i++) {
        if (!first.next(&doc, &freq)) [[unlikely]] damaged();
        bound = std::max(bound, posting_bound(lengths, doc, freq));
        max_freq = std::max(max_freq, saturated_freq(freq));
        if (words) min_words = std::min(min_words, saturated_words(words[doc - 1]));
      }
      own_.push_back({doc, 0, bound, max_freq, min_words});
      blocks_ = own_.data();
      count_ = 1;
      bound_ = bound;
      max_freq_ = max_freq;
      min_words_ = min_words;
      block_ = f;
    }
    n_ = std::min(block_, f_);
    read();
  }
  // A move keeps blocks_ valid: own_'s storage moves with it.
  SkipCursor(SkipCursor&&) = default;

  uint32_t doc() const { return doc_; }
  uint32_t freq() const { return freq_; }
  // The largest f_dt / W_d of the list.
  float list_bound() const { return bound_; }
  // The largest f_dt and the least L_d of the list (saturated).
  uint16_t list_max_freq() const { return max_freq_; }
  uint16_t list_min_words() const { return min_words_; }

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
  uint16_t block_max_freq() const { return blocks_[shallow_].max_freq; }
  uint16_t block_min_words() const { return blocks_[shallow_].min_words; }

  // The next posting; doc() is END past the last.
  void next() {
    if (++pos_ < n_) {
      read();
      return;
    }
    if (doc_ != blocks_[current_].last_doc) [[unlikely]] damaged();
    if (current_ + 1 >= count_) {
      doc_ = END;
      return;
    }
    // The reader stands at the next block's first posting.
    current_++;
    n_ = std::min(block_, f_ - current_ * block_);
    pos_ = 0;
    read();
  }

  // The first posting at or after `target`; doc() is END when there is none.
  void next_geq(uint32_t target) {
    if (doc_ >= target) return;
    if (!shallow(target)) {
      doc_ = END;
      return;
    }
    if (shallow_ != current_) {
      current_ = shallow_;
      reader_.resume(blocks_[current_].bit_offset, blocks_[current_ - 1].last_doc, f_ - current_ * block_);
      n_ = std::min(block_, f_ - current_ * block_);
      pos_ = 0;
      read();
    }
    // The block's last document is at least target, so this stops in it.
    while (doc_ < target) next();
  }

 private:
  void read() {
    if (!reader_.next(&doc_, &freq_)) [[unlikely]] damaged();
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
  uint16_t max_freq_ = SKIP_FREQ_ANY;
  uint16_t min_words_ = 0;
  std::vector<SkipBlock> own_;  // the single block of a list without skips
  uint32_t current_ = 0;  // the block of the current posting
  uint32_t pos_ = 0;      // its place in the block
  uint32_t n_ = 0;        // postings of the block
  uint32_t shallow_ = 0;
  uint32_t doc_ = END;
  uint32_t freq_ = 0;
};

}  // namespace qv
